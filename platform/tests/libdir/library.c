/* The sample platform library; SAMPLE_BUILD tells its builds apart. */
int pexar_sample_build(void) { return SAMPLE_BUILD; }

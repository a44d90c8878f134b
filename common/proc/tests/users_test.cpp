// The login name of a user id from the system user database.
#include <gtest/gtest.h>

#include <pexar/proc/users.hpp>

namespace pexar::proc {
namespace {

TEST(UserNameOf, NamesAKnownUserAndNothingForAnUnknownOne) {
  // 1 byte is too small for any entry: the buffer has to grow until the entry fits.
  for (std::size_t initial : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    auto root = user_name_of(0, initial);
    ASSERT_TRUE(root) << initial << ": " << root.error().short_form();
    EXPECT_EQ(*root, std::optional<std::string>("root")) << initial;
    auto unknown = user_name_of(static_cast<uid_t>(4000000000u), initial);
    ASSERT_TRUE(unknown) << initial;
    EXPECT_FALSE(unknown->has_value()) << initial;
  }
}

}  // namespace
}  // namespace pexar::proc

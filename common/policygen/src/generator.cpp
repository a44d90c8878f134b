// One pass over a scene's module tree that fills a PolicyTextBuilder.
//
// Every module gets one section, framed by "# rules start" / "%SECTION" and
// "%ENDSEC" / "# rules end": its interactive and module_name assignments, the
// text of its variables, its rule lines and, for the devctl and boxctl module
// types, their special rules. A child's section comes before its parent's;
// every declaration ends up before every rule.
#include "pexar/policygen/generator.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pexar/policygen/exception_names.hpp"
#include "pexar/policygen/policy_text.hpp"
#include "pexar/policygen/rule_text.hpp"
#include "pexar/policygen/validate.hpp"

namespace pexar::policygen {

namespace {

using scene::VariableKind;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The enum's underlying number is what the interactive declaration and section lines carry.
int interactive_number(scene::Interactive i) { return static_cast<int>(i); }

// "_enable_", "_disable_", "_readonly_" in a device list's variable name.
enum class ListKind { Enable, Disable, Readonly, Other };

// The checks run in this order, so a name holding both _enable_ and _disable_ counts as Enable.
ListKind list_kind(std::string_view name) {
  if (name.find("_enable_") != std::string_view::npos) return ListKind::Enable;
  if (name.find("_disable_") != std::string_view::npos) return ListKind::Disable;
  if (name.find("_readonly_") != std::string_view::npos) return ListKind::Readonly;
  return ListKind::Other;
}

// The rule line of one interface or device type in a list of the given kind;
// nothing for kind Other. Device lists that enable ethernet or wireless keep
// them subject to the by-name network card block.
template <typename Type>
void append_type_rule_line(std::string& out, ListKind kind, Type type, std::string_view name,
                           bool by_name_exception) {
  switch (kind) {
    case ListKind::Enable:
      out.append("allow * * * ").append(name);
      // With by_name_exception, the allow also yields to the disallow_by_name switch, which the
      // fixed devctl rules outside the security centre use to block ethernet and wireless.
      out.append(by_name_exception ? " {use, write} if ($devctl & !disallow_by_name)"
                                   : " {use, write} if ($devctl)");
      return;
    case ListKind::Disable:
      out.append("disallow * * * ").append(name).append(" {use, write} if ($devctl)");
      return;
    case ListKind::Readonly:
      out.append("disallow * * * ").append(name).append(" {write} if ($devctl)");
      return;
    // An Other list writes nothing, and the line the caller already took from new_line stays
    // empty.
    case ListKind::Other:
      (void)type;
      return;
  }
}

// Module keys and variable names go into the text as they stand; one that
// holds a line break would start a policy line of its own, so such a scene is
// refused like a rule that names no valid variable.
bool breaks_line(std::string_view name) { return name.find_first_of("\n\r") != std::string_view::npos; }

// Every refusal in the generation carries kInvalidVariableNameMessage, whether it comes from a
// line break in a name or from an invalid variable reference.
Error refusal() { return Error::message(std::string(kInvalidVariableNameMessage)); }

// The protected path of an exception variable, when its rule can be written;
// else nothing, and the variable gives no text at all.
std::optional<std::string> exception_path(std::string_view name) {
  // Any decode or path-validation error is dropped here; only whether a path came out matters to
  // callers.
  auto resource = exception_rule_resource(name);
  if (!resource) return std::nullopt;
  return std::move(*resource);
}

// Whether the variable's name appears in the text.
bool declares_name(const scene::Variable& variable) {
  const scene::VariableTypes& value = variable.value;
  // Only these kinds put the name into the text, so only they are checked for line breaks. A path
  // package counts only when its name decodes, and a device class only when it is a USB list, the
  // one device-class kind that declares a strlist.
  switch (value.kind()) {
    case VariableKind::Uid:
    case VariableKind::Username:
    case VariableKind::Kmod:
    case VariableKind::Path:
    case VariableKind::Package:
      return true;
    case VariableKind::PathPackage:
      return exception_path(variable.name).has_value();
    case VariableKind::DeviceClass:
      return value.get_if<VariableKind::DeviceClass>()->kind() == scene::DeviceClassKind::Usb;
    default:
      return false;
  }
}

// The recorded box state as the generation sees it: read once, then updated
// by every boxctl module of the security-centre scene. Written back only when
// the generation succeeds.
struct BoxStateSync {
  // Set once the recorded status has been fetched, so the source is asked at most once per
  // generation.
  bool read = false;
  // The status as fetched; a failed fetch counts as false.
  bool recorded_before = false;
  // The status the last boxctl module asked for; it is compared with recorded_before at the end.
  bool recorded = false;
};

// Walks the scene's modules depth-first and writes into the shared builder. run writes the header,
// then each module section between enter_module and leave_module. It records the box state only
// after every section has succeeded, so a refusal returns at once without any box-state write.
class Generator {
 public:
  Generator(const scene::Policy& policy, PolicyTextBuilder& builder, BoxStateSource& box_state,
            LogSink& log)
      : policy_(policy), b_(builder), box_state_(box_state), log_(log) {}

  Result<void> run() {
    header();
    for (const auto& [key, module] : policy_.modules) {
      b_.enter_module(key);
      // A refusal stops the walk before leave_module; gen_scene_policy then returns only the
      // error, and the builder is not handed out.
      if (auto r = module_section(module); !r) return r;
      b_.leave_module();
    }
    record_box_state();
    return ok();
  }

 private:
  void header() {
    b_.declaration_entry([&](EntryWriter& out) {
      std::string& line = out.new_line();
      line.append("string name = ");
      // The scene name has passed is_valid_policy_name before run, so neither this escaped copy
      // nor the raw module_name below can hold a line break.
      append_declaration_escaped(line, policy_.scene);
    });
    b_.declaration_entry([&](EntryWriter& out) {
      out.line("int priority = ", std::to_string(policy_.priority));
      out.line("bool audit = ", bool_text(policy_.audit));
      out.line("int interactive = ", std::to_string(interactive_number(policy_.interactive)));
      // The module_name declaration always carries the scene name unescaped.
      out.line("string module_name = ", policy_.scene);
    });
  }

  Result<void> module_section(const scene::Module& module) {
    // The key and the section name come from the builder's current position, so this must run
    // after enter_module for this module.
    const std::string_view key = b_.current_module_key();
    if (breaks_line(key)) return refusal();
    const std::string section = b_.section_name();
    const std::string& scene_name = b_.scene();

    // Section changes and dynamic-variable changes are gathered in the builder and handed out with
    // the text by generate_policy.
    if (module.section_changed) b_.section_changes().push_back({scene_name, section});
    // Box-state sync runs in walk order, so when several boxctl modules are present the last one's
    // switch is the state to record.
    if (scene_name == kSecurityCentreScene && module.type == "boxctl") sync_box_state(module, section);

    // Each module's on/off switch is a dynamic bool named by its key, which is why a key with a
    // line break is refused above.
    b_.declaration_entry(
        [&](EntryWriter& out) { out.line("dynamic bool ", key, " = ", bool_text(module.enabled)); });
    if (module.enable_dyn_changed) {
      b_.dyn_vars().push_back({scene_name, std::string(key), module.enabled});
    }

    // Each child is entered and left around its own call, so the builder's current key and section
    // are the child's while it runs and this module's again afterwards.
    for (const auto& [child_key, child] : module.modules) {
      b_.enter_module(child_key);
      if (auto r = module_section(child); !r) return r;
      b_.leave_module();
    }

    // Sanitized once and used for both the start and the end markers.
    const std::string type = sanitize_policy_text(module.type);
    b_.rule_entry([&](EntryWriter& out) {
      out.line();
      out.line("# rules start: ", type);
      out.line();
      out.line("%SECTION ", section);
      if (!module.rules.empty()) {
        out.line("interactive = ", std::to_string(interactive_number(module.interactive)));
      }
      std::string& line = out.new_line();
      line.append("module_name = ");
      // Without an addon, the already checked scene name is written as it is. An addon is
      // sanitized, so its line breaks become blanks and its quotes are escaped.
      if (module.addon.empty()) {
        line.append(scene_name);
      } else {
        append_sanitized(line, module.addon);
      }
    });

    for (const scene::Variable& variable : module.variables) {
      // A name with a line break is refused only when it would appear in the text; kinds that
      // write nothing, or only rules, let it pass.
      if (breaks_line(variable.name) && declares_name(variable)) return refusal();
      variable_text(variable);
    }

    // When boxctl_enabled is false, a boxctl module's own rule lines are skipped, while its
    // user_protect rules in module_specials are still written.
    if (!(module.type == "boxctl" && !b_.boxctl_enabled())) {
      if (auto r = rule_lines(module); !r) return r;
    }

    module_specials(module);

    b_.rule_entry([&](EntryWriter& out) {
      out.line();
      out.line("%ENDSEC");
      out.line("# rules end: ", type);
      out.line();
    });
    return ok();
  }

  // The recorded box state against the boxctl switch: a difference marks the
  // section as changed and becomes the state to record.
  void sync_box_state(const scene::Module& module, const std::string& section) {
    if (!box_sync_.read) {
      // A failed read is taken as false, so a later switch that is on counts as a change.
      auto recorded = box_state_.get_box_recorded_status();
      box_sync_.read = true;
      box_sync_.recorded_before = recorded ? *recorded : false;
      box_sync_.recorded = box_sync_.recorded_before;
    }
    // Example: recorded false and switch on marks the section changed and sets true as the state
    // to write. A second boxctl module switched off marks its section again and sets false, equal
    // to before, so nothing is written.
    if (module.enabled != box_sync_.recorded) {
      b_.section_changes().push_back({b_.scene(), section});
      box_sync_.recorded = module.enabled;
    }
  }

  void record_box_state() {
    // Nothing is written when no security-centre boxctl module was seen, or when the final state
    // equals the one read.
    if (!box_sync_.read || box_sync_.recorded == box_sync_.recorded_before) return;
    auto done = box_state_.set_box_recorded_status(box_sync_.recorded);
    // A failed write is only logged as a warning; the generation still succeeds.
    if (!done) log_.write(kLogWarning, box_state_record_failure(box_sync_.recorded, done.error()));
  }

  void variable_text(const scene::Variable& variable) {
    const std::string& name = variable.name;
    const scene::VariableTypes& value = variable.value;
    switch (value.kind()) {
      case VariableKind::Uid: {
        const auto& uids = *value.get_if<VariableKind::Uid>();
        b_.declaration_entry([&](EntryWriter& out) {
          std::string& line = out.new_line();
          line.append("intlist ").append(name);
          // An empty uid list is declared as NULL instead of as a list.
          if (uids.empty()) {
            line.append("= NULL");
            return;
          }
          line.append(" = ");
          for (std::size_t i = 0; i < uids.size(); ++i) {
            if (i != 0) line.append(", ");
            line.append(std::to_string(uids[i]));
          }
        });
        return;
      }
      case VariableKind::Username:
      case VariableKind::Kmod:
      case VariableKind::Path:
      case VariableKind::Package: {
        const scene::TextList& list = *value.text_list();
        b_.declaration_entry(
            [&](EntryWriter& out) { append_strlist_declaration(out.new_line(), name, list); });
        return;
      }
      case VariableKind::DeviceClass:
        device_class_text(name, *value.get_if<VariableKind::DeviceClass>());
        return;
      case VariableKind::Box: {
        // With boxctl off, a box variable adds neither the tools declaration nor any box rules.
        if (!b_.boxctl_enabled()) return;
        b_.add_declaration(box_tools_declaration());
        const auto& items = *value.get_if<VariableKind::Box>();
        b_.rule_entry([&](EntryWriter& out) {
          for (const scene::BoxItem& item : items) {
            append_box_rules(out, item.username, item.box_name, item.hide, log_);
          }
        });
        return;
      }
      case VariableKind::Kid: {
        const scene::Kid& kid = *value.get_if<VariableKind::Kid>();
        b_.rule_entry([&](EntryWriter& out) { append_kid_rules(out, kid); });
        return;
      }
      case VariableKind::PathPackage:
        path_package_text(name, *value.get_if<VariableKind::PathPackage>());
        return;
      // These kinds write no text of their own; func values reach rule lines only through the
      // @@name@@ substitution in rule_lines.
      case VariableKind::Pvid:
      case VariableKind::Netcard:
      case VariableKind::Func:
      case VariableKind::Text:
      case VariableKind::Int:
      case VariableKind::Bool:
        return;
    }
  }

  // Built on first use and shared by every later generation in the process.
  static const std::string& box_tools_declaration() {
    static const std::string declaration = gen_box_tools_declaration();
    return declaration;
  }

  void device_class_text(const std::string& name, const scene::DeviceClass& device_class) {
    const ListKind kind = list_kind(name);
    switch (device_class.kind()) {
      case scene::DeviceClassKind::Interface: {
        const auto& types = std::get<std::vector<scene::InterfaceType>>(device_class.types);
        b_.rule_entry([&](EntryWriter& out) {
          for (scene::InterfaceType t : types) {
            append_type_rule_line(out.new_line(), kind, t, scene::interface_type_name(t), false);
          }
        });
        return;
      }
      case scene::DeviceClassKind::Device: {
        const auto& types = std::get<std::vector<scene::DeviceType>>(device_class.types);
        b_.rule_entry([&](EntryWriter& out) {
          for (scene::DeviceType t : types) {
            const bool network =
                t == scene::DeviceType::Ethernet || t == scene::DeviceType::Wireless;
            append_type_rule_line(out.new_line(), kind, t, scene::device_type_name(t), network);
          }
        });
        return;
      }
      case scene::DeviceClassKind::Usb: {
        const auto& types = std::get<std::vector<scene::UsbType>>(device_class.types);
        // For a USB list only _disable_ matters. A disable list naming plain usb blocks every USB
        // device with one rule instead of declaring usb in the list.
        const bool disable_list = name.find("_disable_") != std::string::npos;
        bool block_all = false;
        std::vector<std::string> names;
        names.reserve(types.size());
        for (scene::UsbType t : types) {
          // Example: types usb and one other in a _disable_ list. usb sets block_all and is left
          // out, so the strlist holds only the other type's name.
          if (t == scene::UsbType::Usb && disable_list) {
            block_all = true;
            continue;
          }
          names.emplace_back(scene::usb_type_name(t));
        }
        b_.declaration_entry(
            [&](EntryWriter& out) { append_strlist_declaration(out.new_line(), name, names); });
        // Added once after the declaration, however many times usb appears in the list.
        if (block_all) b_.add_rule("disallow * * * usb {use, write} if ($devctl)");
        return;
      }
    }
  }

  // An exception variable: its name carries the kind of exception and the
  // protected path. A name that does not decode to a safe path gives nothing.
  void path_package_text(const std::string& name, const scene::TextList& list) {
    const std::optional<std::string> path = exception_path(name);
    if (!path) return;
    // The text before the first '_' is the module name. For example, "taskctl_2f61" gives a kill
    // rule on "/a", and every other module gets a file rule.
    const bool taskctl = std::string_view(name).substr(0, name.find('_')) == "taskctl";

    b_.declaration_entry(
        [&](EntryWriter& out) { append_strlist_declaration(out.new_line(), name, list); });
    b_.rule_entry([&](EntryWriter& out) {
      std::string& line = out.new_line();
      line.append("allow * $").append(name).append(" \"").append(*path).append("\" ");
      if (taskctl) {
        line.append("process {kill}  if ($taskctl)");
        return;
      }
      line.append("file {");
      // Traced through exception_operation_name, these codes give
      // {read,write,open,truncate,setattr,setxattr,unlink,rename}.
      static constexpr uint8_t kCodes[] = {0, 2, 1, 3, 4, 5, 7, 6};
      for (std::size_t i = 0; i < std::size(kCodes); ++i) {
        if (i != 0) line.push_back(',');
        line.append(exception_operation_name(kCodes[i]));
      }
      line.append("}  if ($filectl)");
    });
  }

  // "@@name@@" of every func variable, with its replacement text.
  struct FuncSubstitution {
    std::string marker;
    std::string replacement;
  };

  // Only Func variables give a substitution. Each replacement is one quoted string of the values,
  // escaped as list values and joined by kFuncValueSeparator.
  static std::vector<FuncSubstitution> func_substitutions(const scene::Module& module) {
    std::vector<FuncSubstitution> subs;
    for (const scene::Variable& variable : module.variables) {
      const auto* values = variable.value.get_if<VariableKind::Func>();
      if (values == nullptr) continue;
      FuncSubstitution sub;
      sub.marker.append("@@").append(variable.name).append("@@");
      sub.replacement.push_back('"');
      for (std::size_t i = 0; i < values->size(); ++i) {
        if (i != 0) sub.replacement.push_back(kFuncValueSeparator);
        append_list_value_escaped(sub.replacement, (*values)[i]);
      }
      sub.replacement.push_back('"');
      subs.push_back(std::move(sub));
    }
    return subs;
  }

  // Replaces every non-overlapping match from left to right and never rescans inserted text, so a
  // replacement that holds a marker is not expanded again. Text without a match is left uncopied.
  static void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + to.size());
    std::size_t start = 0;
    while (at != std::string::npos) {
      out.append(text, start, at - start);
      out.append(to);
      start = at + from.size();
      at = text.find(from, start);
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }

  // The func text of a rule: func variables substituted, then every line feed
  // and carriage return made a blank.
  static void append_func_text(std::string& line, const std::string& func,
                               const std::vector<FuncSubstitution>& subs) {
    const std::size_t start = line.size();
    // Substitution is skipped when there are no func variables or no marker. Otherwise
    // substitutions apply in variable order, each over the result of the ones before.
    if (subs.empty() || func.find("@@") == std::string::npos) {
      line.append(func);
    } else {
      std::string text = func;
      for (const FuncSubstitution& sub : subs) replace_all(text, sub.marker, sub.replacement);
      line.append(text);
    }
    // Only the part appended here is blanked, so neither the func text nor anything substituted
    // into it can break the rule line.
    for (std::size_t i = start; i < line.size(); ++i) {
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
  }

  Result<void> rule_lines(const scene::Module& module) {
    std::vector<FuncSubstitution> subs;
    // Substitutions are built at most once per module, and only once a rule with permissions is
    // reached.
    bool subs_ready = false;
    bool refused = false;
    for (const scene::PolicyRule& rule : module.rules) {
      // A rule without permissions writes nothing, and its subject and object are never checked.
      if (rule.permission.empty()) continue;
      if (!subs_ready) {
        subs = func_substitutions(module);
        subs_ready = true;
      }
      b_.rule_entry([&](EntryWriter& out) {
        std::string& line = out.new_line();
        const std::size_t start = line.size();
        append_sanitized(line, rule.operation);
        line.push_back(' ');
        append_sanitized(line, rule.user);
        line.push_back(' ');
        // The subject and the object must each be '*' or a valid policy name, and are written as *
        // or $name.
        if (!append_var_ref(line, rule.subject)) refused = true;
        line.push_back(' ');
        if (!append_var_ref(line, rule.object)) refused = true;
        if (refused) {
          // On refusal, the partial line is cut back to where it started; the whole section is
          // then refused once the entry returns.
          line.resize(start);
          return;
        }
        line.push_back(' ');
        append_sanitized(line, rule.object_type);
        line.append(" {");
        // Example: permissions read and write give "{read,write} " followed by the func text.
        for (std::size_t i = 0; i < rule.permission.size(); ++i) {
          if (i != 0) line.push_back(',');
          append_sanitized(line, rule.permission[i]);
        }
        line.append("} ");
        append_func_text(line, rule.func, subs);
      });
      if (refused) return refusal();
    }
    return ok();
  }

  void module_specials(const scene::Module& module) {
    if (module.type == "devctl") {
      // In the security-centre scene, the device rules are built from the module by the gen_devctl
      // helpers; elsewhere, four fixed rules are written.
      if (b_.scene() == kSecurityCentreScene) {
        gen_devctl_usb_rules(module, b_, log_);
        gen_devctl_device_rules(module, b_);
        gen_devctl_interface_rules(module, b_);
      } else {
        b_.add_rule("allow * * mass_storage usb {use, write} if ($devctl & usb_allow_by_id)");
        b_.add_rule("disallow * * * ethernet {use, write} if ($devctl & disallow_by_name)");
        b_.add_rule("disallow * * * wireless {use, write} if ($devctl & disallow_by_name)");
        b_.add_rule("disallow * * wireless_controller usb {use} if ($devctl & usb_disallow_by_id)");
      }
      return;
    }
    if (module.type == "boxctl") user_protect(module);
  }

  void user_protect(const scene::Module& module) {
    // Only a user_protect variable holding usernames gives rules; a missing variable or another
    // kind is ignored without a log entry.
    const scene::Variable* variable = module.find_variable("user_protect");
    if (variable == nullptr) return;
    const auto* users = variable->value.get_if<VariableKind::Username>();
    if (users == nullptr) return;
    for (const std::string& user : *users) {
      // An invalid username is skipped with a warning instead of refusing the scene.
      if (auto refusal = validate::name_refusal(user, log_)) {
        std::string msg = "skip invalid username for boxctl user_protect: ";
        msg.append(validate::name_refusal_text(*refusal));
        log_.write(kLogWarning, msg);
        continue;
      }
      b_.rule_entry([&](EntryWriter& out) { append_user_protect_rules(out, user); });
    }
  }

  const scene::Policy& policy_;
  PolicyTextBuilder& b_;
  BoxStateSource& box_state_;
  LogSink& log_;
  BoxStateSync box_sync_;
};

}  // namespace

std::string invalid_scene_name_message(std::string_view scene) {
  std::string msg = "Security Error: Invalid scene name '";
  msg.append(scene).append("'.");
  return msg;
}

namespace {

// About the bytes the policy text of `module` and its nested modules takes:
// each listed value with its quotes and separator, a line for every variable and
// rule. Room for it is reserved once, so that a long list does not grow the text
// by doubling.
void estimate_text(const scene::Module& module, std::size_t& declarations, std::size_t& rules) {
  // Example: a variable named "pkgs" with values "a" and "bc" adds 64 + 4 + (1 + 4) + (2 + 4) = 79
  // declaration bytes.
  for (const scene::Variable& v : module.variables) {
    declarations += 64 + v.name.size();
    if (const scene::TextList* list = v.value.text_list())
      for (const std::string& value : *list) declarations += value.size() + 4;
  }
  // Each rule counts as 256 bytes, whatever its content.
  rules += module.rules.size() * 256;
  for (const auto& nested : module.modules) estimate_text(nested.second, declarations, rules);
}

}  // namespace

Result<PolicyTextBuilder> gen_scene_policy(const scene::Policy& policy, BoxStateSource& box_state,
                                           LogSink& log, std::string room) {
  PolicyTextBuilder builder(policy.scene, std::move(room));
  std::size_t declarations = 0, rules = 0;
  for (const auto& module : policy.modules) estimate_text(module.second, declarations, rules);
  // The rules are appended to the declarations at the end: room for both there.
  builder.reserve(declarations + 1 + rules, rules);
  // boxctl_enabled must be set before the walk, because module_section and variable_text read it.
  const scene::Module* boxctl = policy.find_module("boxctl");
  builder.set_boxctl_enabled(boxctl != nullptr && boxctl->enabled);
  // A failing name returns before any module is visited or the box state is touched.
  if (!is_valid_policy_name(policy.scene)) {
    return Error::message(invalid_scene_name_message(policy.scene));
  }
  Generator generator(policy, builder, box_state, log);
  if (auto r = generator.run(); !r) return std::move(r).error();
  return builder;
}

Result<GeneratedPolicy> generate_policy(const scene::Policy& policy, BoxStateSource& box_state,
                                        LogSink& log) {
  auto builder = gen_scene_policy(policy, box_state, log);
  if (!builder) return std::move(builder).error();
  GeneratedPolicy generated;
  // dyn_vars and section_changes are moved out before finish_policy_text consumes the builder.
  generated.dyn_vars = std::move(builder->dyn_vars());
  generated.section_changes = std::move(builder->section_changes());
  generated.text = finish_policy_text(std::move(*builder));
  return generated;
}

}  // namespace pexar::policygen

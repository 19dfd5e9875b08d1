#pragma once
// Actions: small values of types of their own, each registered with one
// record during static initialisation. Declaring sources must be linked as
// objects (an OBJECT library, see desktop_actions in cmake/desktop.cmake):
// nothing references a registration, so a static archive would drop it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kelm/base/error.hpp"

namespace ui {

class Action;
// Owns a heap action, or points at the one static value of a unit action's
// type: unit actions hold no data, so boxing them allocates nothing.
struct ActionDeleter {
  bool heap = true;
  void operator()(Action* a) const;
};
using ActionBox = std::unique_ptr<Action, ActionDeleter>;
template <class A, class... Args>
ActionBox box_action(Args&&... args) {
  return ActionBox(new A(std::forward<Args>(args)...), ActionDeleter{true});
}

// The JSON an action is built from, as text; no action of ours reads it.
using ActionJson = std::string_view;

struct AnyValue {
  virtual ~AnyValue() = default;
  virtual std::type_index type_id() const = 0;
};

class Action : public AnyValue {
 public:
  template <class A>
  const A* as() const {
    return type_id() == typeid(A) ? static_cast<const A*>(this) : nullptr;
  }
  virtual ActionBox boxed_clone() const = 0;
  virtual bool equals(const Action& other) const = 0;
  virtual std::string_view name() const = 0;
};

struct ActionRegistration {
  std::string_view name;
  kelm::Result<ActionBox> (*build)(ActionJson);
  void (*json_schema)();
  std::vector<std::string_view> deprecated_aliases;
  std::type_index type_id;
  std::optional<std::string_view> deprecation_message;
  std::optional<std::string_view> documentation;
};

// The process-wide list the declarations fill before main.
std::vector<ActionRegistration (*)()>& action_registrations();
struct RegisterAction {
  explicit RegisterAction(ActionRegistration (*fill)()) { action_registrations().push_back(fill); }
};

class ActionRegistry {
 public:
  // Every registration made so far; a name given twice is an error.
  static kelm::Result<ActionRegistry> from_static();
  kelm::Result<ActionBox> build(std::string_view name, ActionJson json = "null") const;
  const ActionRegistration* by_name(std::string_view name) const;
  const ActionRegistration* by_type(std::type_index type) const;
  size_t size() const { return records_.size(); }
  std::vector<std::string_view> names() const;

 private:
  std::vector<ActionRegistration> records_;
  std::unordered_map<std::string_view, size_t> by_name_;
  std::unordered_map<std::type_index, size_t> by_type_;
};

namespace internal {
inline void no_schema() {}
template <class A>
kelm::Result<ActionBox> build_unit(ActionJson) {
  return A::boxed();
}
template <class A>
kelm::Result<ActionBox> build_never(ActionJson) {
  return kelm::fail(std::string(A::action_name) + " cannot be built from JSON");
}
}  // namespace internal

// A unit action: empty, so building and copying it allocate nothing beyond
// the box a caller asks for.
template <class Self>
class UnitAction : public Action {
 public:
  std::type_index type_id() const override { return typeid(Self); }
  static ActionBox boxed() {
    static Self one;
    return ActionBox(&one, ActionDeleter{false});
  }
  ActionBox boxed_clone() const override { return boxed(); }
  bool equals(const Action& o) const override { return o.type_id() == typeid(Self); }
  std::string_view name() const override { return Self::action_name; }
};

}  // namespace ui

// Declares the unit action ns::Name with an optional documentation text.
#define UI_ACTION_REGISTER(TYPE, NAME, BUILD, DOC)                                                                   \
  static const ::ui::RegisterAction ui_register_##TYPE{[]() {                                                       \
    return ::ui::ActionRegistration{NAME, BUILD, ::ui::internal::no_schema, {}, typeid(TYPE), std::nullopt, DOC}; \
  }}
#define UI_UNIT_ACTION(NS, TYPE)                                      \
  namespace NS {                                                      \
  struct TYPE final : ::ui::UnitAction<TYPE> {                        \
    static constexpr std::string_view action_name = #NS "::" #TYPE;   \
  };                                                                  \
  }
#define UI_REGISTER_UNIT_ACTION(NS, TYPE) \
  namespace NS {                          \
  UI_ACTION_REGISTER(TYPE, TYPE::action_name, ::ui::internal::build_unit<TYPE>, std::nullopt); \
  }

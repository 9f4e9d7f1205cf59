/*
 * Frees and compares arbitrarily deep value trees without recursion, so nesting depth costs heap
 * space in a work list rather than call stack. Destruction moves nested containers out of their
 * parents until each one left is flat, while equality keeps a list of node pairs still to be
 * compared. Both take the newest entry first.
 */
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

namespace {

// An absent list or object counts as empty here, so callers may dereference the container once
// this returns true.
bool isNonEmptyContainer(const Value& v) noexcept {
  if (const auto* list = v.ifList()) return *list && !(*list)->empty();
  if (const auto* object = v.ifObject()) return *object && !(*object)->empty();
  return false;
}

// Moves the non-empty containers directly inside `v` to `out`; what stays
// behind in `v` is flat and is freed by the ordinary destructor.
void detachNested(Value& v, std::vector<Value>& out) {
  if (auto* list = v.ifList(); list && *list) {
    for (Value& child : **list) {
      if (isNonEmptyContainer(child)) out.push_back(std::move(child));
    }
  } else if (auto* object = v.ifObject(); object && *object) {
    for (auto& entry : **object) {
      if (isNonEmptyContainer(entry.second)) out.push_back(std::move(entry.second));
    }
  }
}

}  // namespace

Value::~Value() {
  if (isNonEmptyContainer(*this)) destroyNestedIteratively();
}

// Requires a non-empty container, as the destructor checks: the loops below dereference the list
// or object without testing that it is present.
void Value::destroyNestedIteratively() noexcept {
  bool anyNested = false;
  if (auto* list = ifList()) {
    for (const Value& child : **list) anyNested = anyNested || isNonEmptyContainer(child);
  } else if (auto* object = ifObject()) {
    for (const auto& entry : **object) anyNested = anyNested || isNonEmptyContainer(entry.second);
  }
  // Flat containers such as [1, 2] stop here. So does each `next` below when its own destructor
  // re-enters this function, which bounds the call depth.
  if (!anyNested) return;
  std::vector<Value> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    // Moved out before the pop because detachNested appends to `pending`, which could invalidate a
    // reference into it. For [[[1]], 2], `pending` holds [[1]], then [1], then nothing.
    Value next = std::move(pending.back());
    pending.pop_back();
    detachNested(next, pending);
    // `next` now holds only flat children: its destructor does not recurse.
  }
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> pending{{this, &other}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind() != b->kind()) return false;
    if (const auto* list = a->ifList()) {
      const auto& otherList = *b->ifList();
      // An absent list differs from a present but empty one; two absent lists are equal.
      if (list->has_value() != otherList.has_value()) return false;
      if (!list->has_value()) continue;
      if ((*list)->size() != otherList->size()) return false;
      for (std::size_t i = 0; i < (*list)->size(); ++i) pending.emplace_back(&(**list)[i], &(*otherList)[i]);
    } else if (const auto* object = a->ifObject()) {
      const auto& otherObject = *b->ifObject();
      if (object->has_value() != otherObject.has_value()) return false;
      if (!object->has_value()) continue;
      if ((*object)->size() != otherObject->size()) return false;
      // Entries are paired by position, and the size check above keeps `j` within range.
      for (auto i = (*object)->begin(), j = otherObject->begin(); i != (*object)->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.emplace_back(&i->second, &j->second);
      }
    } else if (a->data_ != b->data_) {
      return false;  // scalars, texts and byte strings compare directly
    }
  }
  return true;
}

std::string_view KindName(Value::Kind kind) noexcept {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::Double:
      return "number";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Bytes:
      return "byte string";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Object:
      return "object";
  }
  // Reached only for a value outside the enumerators above, such as one cast from an integer.
  return "unknown";
}

}  // namespace velmor::ipc

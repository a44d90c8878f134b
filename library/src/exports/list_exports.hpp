// The export lines of the protection lists: each names its row (list_rows.hpp) by
// the export's name and hands its C arguments to the row's shape, with the
// product's services. A name without a row, or a count type other than the
// row's, does not build.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pexar/lib/by_pid.hpp>

#include "list_rows.hpp"

namespace pexar::lib::exports {

using rows::Name;

template <Name N>
int change(const char* value) noexcept {
  constexpr const rows::ChangeRow& row = rows::find(rows::kChanges, N.view());
  return str_list_change(system_services(), row.list, row.edit, value);
}

template <Name N>
int batch(const char* const* values, int count) noexcept {
  constexpr const rows::BatchRow& row = rows::find(rows::kBatches, N.view());
  static_assert(row.count == rows::Count::Int, "the row takes a size_t count");
  return str_list_multi_change(system_services(), row.list, row.edit, values, count, row.empty);
}

template <Name N>
int batch(const char* const* values, std::size_t count) noexcept {
  constexpr const rows::BatchRow& row = rows::find(rows::kBatches, N.view());
  static_assert(row.count == rows::Count::Size, "the row takes an int count");
  return str_list_multi_change(system_services(), row.list, row.edit, values, count, row.zero_count_rejected,
                               row.empty);
}

template <Name N>
char** get(int* count) noexcept {
  constexpr const rows::GetterRow& row = rows::find(rows::kGetters, N.view());
  return str_list_get(system_services(), row.list, count);
}

template <Name N>
char** value_get(int* count) noexcept {
  constexpr const ValueListRow& row = rows::find(rows::kValueGetters, N.view());
  return value_list_get(system_services(), row, count);
}

template <Name N>
int no_alarm_change(const char* value) noexcept {
  constexpr const rows::PairChangeRow& row = rows::find(rows::kNoAlarmChanges, N.view());
  return pair_list_change(system_services(), rows::kNoAlarm, row.edit, value);
}

inline int no_alarm_has(const char* value) noexcept { return pair_list_has(system_services(), rows::kNoAlarm, value); }

// The index is compared unsigned: a negative one is out of range.
template <Name N>
int admin_change(int index, const char* value) noexcept {
  constexpr const IndexedChangeRow& row = rows::find(rows::kAdminChanges, N.view());
  return indexed_list_change(system_services(), row, static_cast<std::uint32_t>(index), value);
}

template <Name N>
char** admin_get(int index, int* count) noexcept {
  constexpr const IndexedGetRow& row = rows::find(rows::kAdminGetters, N.view());
  return indexed_list_get(system_services(), row, static_cast<std::uint32_t>(index), count);
}

// The type is compared unsigned: a negative one is out of range.
template <Name N>
int self_protect_change(unsigned type, const char* value) noexcept {
  constexpr const TypedChangeRow& row = rows::find(rows::kSelfProtectChanges, N.view());
  return typed_list_change(system_services(), row, type, value);
}

template <Name N>
int by_pid_change(int pid) noexcept {
  constexpr const rows::ByPidRow& row = rows::find(rows::kByPidChanges, N.view());
  return str_list_change_by_pid(system_services(), row.list, row.edit, pid);
}

template <Name N>
int by_pid_batch(const int* pids, int count) noexcept {
  constexpr const rows::ByPidRow& row = rows::find(rows::kByPidChanges, N.view());
  return str_list_multi_change_by_pid(system_services(), row.list, row.edit, pids, count);
}

}  // namespace pexar::lib::exports

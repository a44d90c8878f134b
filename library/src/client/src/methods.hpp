// The 37 daemon methods that the library calls, with the texts that stand over
// their failures and the time each may take.
#pragma once

#include <array>

#include "call.hpp"

namespace pexar::client::detail::methods {

// Scene and caller-policy files.
inline constexpr Method kLoadJson{"LoadJson", "when calling dbus method", nullptr};
// Each Method is {member, transport context, reply context, timeout}; when the timeout is left
// out, kCallTimeout applies. SaveJson answers with a status code, so a nonzero code is reported
// under "when saving json".
inline constexpr Method kSaveJson{"SaveJson", "when calling dbus method", "when saving json"};
// This uses the same daemon member as kSaveJson. Only the reply context differs, so a failed
// caller-policy save reads differently from a scene save.
inline constexpr Method kSaveCallerPolicy{"SaveJson", "when calling dbus method",
                                          "when saveing caller policy"};
// A nullptr transport context means a bus failure comes back bare, with no context line.
// kCompileTimeout replaces the default for the call itself. call_once still sets up the session
// within min(timeout, kCallTimeout), so a longer timeout does not lengthen the connection setup.
inline constexpr Method kSavePolicy{"SavePolicy", nullptr, "when saving policy", kCompileTimeout};
// Uses the same arrangement as kSavePolicy: bare bus errors, a status reply and the longer call
// timeout.
inline constexpr Method kSaveConvertPolicy{"SaveConvertPolicy", nullptr, "when saving all policy",
                                           kCompileTimeout};

// Add-on records and the execution-control strategy.
inline constexpr Method kSaveAddon{"SaveAddon", "failed to save addon through dbus", "when saving addon"};
// Status methods carry both contexts. A bus failure here reads "failed to save exectl strategy
// state through dbus", while a nonzero code reads "when saving exectl strategy state".
inline constexpr Method kUpdateExectlStrategyState{"UpdateExectlStrategyState",
                                                   "failed to save exectl strategy state through dbus",
                                                   "when saving exectl strategy state"};

// Execution whitelist and attributes.
inline constexpr Method kExectlXattrSet{"ExectlXattrSet", "failed to exectl xattr set through dbus",
                                        "when exectl xattr set"};
// Multi-path methods leave the reply context nullptr, because they are called through number_call,
// which never maps their integer reply.
inline constexpr Method kExectlXattrMultiSet{"ExectlXattrMultiSet",
                                             "failed to exectl xattr multi set through dbus", nullptr};
// The directory variants of xattr set and clear are status calls, so they carry a reply context.
inline constexpr Method kExectlXattrSetForDir{"ExectlXattrSetForDir",
                                              "failed to exectl xattr set for dir through dbus",
                                              "when exectl xattr set for dir"};
// Single-path xattr clear follows the same status-call pattern as set.
inline constexpr Method kExectlXattrClear{"ExectlXattrClear", "failed to exectl xattr clear through dbus",
                                          "when exectl xattr clear"};
// Like multi set, this reply integer is returned to the caller unmapped.
inline constexpr Method kExectlXattrMultiClear{"ExectlXattrMultiClear",
                                               "failed to exectl xattr multi clear through dbus", nullptr};
inline constexpr Method kExectlXattrClearForDir{"ExectlXattrClearForDir",
                                                "failed to exectl xattr clear for dir through dbus",
                                                "when exectl xattr clear for dir"};
// Single-path whitelist add, update and delete are status calls with both contexts.
inline constexpr Method kExectlWlistAdd{"ExectlWlistAdd", "failed to exectl wlist add through dbus",
                                        "when exectl wlis add"};
// Multi-path and by-directory whitelist methods return an integer unchanged, hence the nullptr
// reply context.
inline constexpr Method kExectlWlistMultiAdd{"ExectlWlistMultiAdd", "failed to wlist multi add through dbus",
                                             nullptr};
inline constexpr Method kExectlWlistAddByDir{"ExectlWlistAddByDir",
                                             "failed to exectl wlist add by dir through dbus", nullptr};
// The update methods mirror the add methods: single path as a status call, multi path and
// directory as raw numbers.
inline constexpr Method kExectlWlistUpdate{"ExectlWlistUpdate", "failed to exectl wlist update through dbus",
                                           "when exectl wlist update"};
inline constexpr Method kExectlWlistMultiUpdate{"ExectlWlistMultiUpdate",
                                                "failed to exectl wlist multi update through dbus", nullptr};
inline constexpr Method kExectlWlistUpdateByDir{"ExectlWlistUpdateByDir",
                                                "failed to exectl wlist update by dir through dbus", nullptr};
// The delete methods follow the same split as add and update.
inline constexpr Method kExectlWlistDelete{"ExectlWlistDelete", "failed to exectl wlist delete through dbus",
                                           "when exectl wlist delete"};
inline constexpr Method kExectlWlistMultiDelete{"ExectlWlistMultiDelete",
                                                "failed to exectl wlist multi delete through dbus", nullptr};
inline constexpr Method kExectlWlistDeleteByDir{"ExectlWlistDeleteByDir",
                                                "failed to exectl wlist delete by dir through dbus", nullptr};
// The path is followed by an integer status argument, and the reply is a status code.
inline constexpr Method kExectlWlistChangeStatus{"ExectlWlistChangeStatus",
                                                 "failed to exectl wlist change status through dbus",
                                                 "when exectl wlist change status"};
// Unlike the other multi-path methods, this one has a reply context, because it is made through
// status_call and a nonzero code becomes an error.
inline constexpr Method kExectlWlistMultiChangeStatus{"ExectlWlistMultiChangeStatus",
                                                      "failed to exectl wlist multi change status dbus",
                                                      "when exectl wlist multi change status"};
// Loaders and text queries have no reply context. Their empty replies are reported with the texts
// at the end of this header instead.
inline constexpr Method kExectlWlistLoadAll{"ExectlWlistLoadAll",
                                            "failed to load exectl wlist all record through dbus", nullptr};
inline constexpr Method kExectlWlistLoad{"ExectlWlistLoad", "failed to get exectl wlist data through dbus",
                                         nullptr};
// Returns a list even though its caller keeps only the first entry.
inline constexpr Method kExectlWlistLoadByPath{"ExectlWlistLoadByPath",
                                               "failed to exectl wlist load by path through dbus", nullptr};
// Returns a string that the caller rejects when empty, under kHashEmptyText.
inline constexpr Method kExectlWlistGetHashByPath{"ExectlWlistGetHashByPath",
                                                  "failed to get hash by path through dbus", nullptr};
// Returns a string that the caller rejects when empty, under kXattrEmptyText.
inline constexpr Method kExectlXattrGet{"ExectlXattrGet", "failed to exectl xattr get through dbus", nullptr};

// Framework status, initial policy, permission, audit, sm and boxes.
inline constexpr Method kZorvSetStatusPermanent{"ZorvSetStatusPermanent",
                                                "failed to set zorv status permanent through dbus",
                                                "when call zorv_set_status_permanent"};
// Same shape as the permanent variant: a status reply with both contexts.
inline constexpr Method kZorvSetStatusTemporary{"ZorvSetStatusTemporary",
                                                "failed to set zorv status temporary through dbus",
                                                "when call zorv_set_status_temporary"};
// The reply integer is the answer itself, so only a transport context is set.
inline constexpr Method kZorvGetStatus{"ZorvGetStatus", "failed to get zorv status", nullptr};
// A status call that also takes kCompileTimeout. Its session setup is still capped at
// kCallTimeout, because call_once takes the smaller of the two.
inline constexpr Method kCompileInitPolicy{"CompileInitPolicy", "failed to compile init policy through dbus",
                                           "when call compile_init_policy", kCompileTimeout};
// The integer reply is handed back unmapped, so there is no reply context.
inline constexpr Method kTdvGetPermissionBypid{"TdvGetPermissionBypid",
                                               "failed to get tdv permission by pid through dbus", nullptr};
// No reply context, because there is no status code to map.
inline constexpr Method kPexarLogV2ForScene{"PexarLogV2ForScene",
                                            "failed to send pexar log for scene through dbus", nullptr};
// A bool reply read straight from the message, with only a transport context.
inline constexpr Method kIsSmEnabled{"IsSmEnabled", "failed to check sm status through dbus", nullptr};
// The getter returns a bool with no reply context.
inline constexpr Method kGetBoxRecordedStatus{"GetBoxRecordedStatus", "failed to check box status through dbus",
                                              nullptr};
// The setter is a status call, so a nonzero code reads "when setting boxctl recorded status".
inline constexpr Method kSetBoxRecordedStatus{"SetBoxRecordedStatus", "failed to set box status through dbus",
                                              "when setting boxctl recorded status"};

// Empty-reply failures of the whitelist loaders and text queries: the
// DBusReplyFailure text, then the context over it.
inline constexpr const char* kEmptyEntriesText = "empty file entry data";
// The context over kEmptyEntriesText when the full whitelist load returns no entries.
inline constexpr const char* kLoadAllEmptyContext = "failed to load all exectl data";
// Shared by the keyed load and the load by path, so both empty cases read "failed to load exectl
// data".
inline constexpr const char* kLoadEmptyContext = "failed to load exectl data";
// The text for an empty load-by-path reply. It differs from kEmptyEntriesText even though that
// method also returns a list.
inline constexpr const char* kLoadByPathEmptyText = "empty data";
// The hash text and its context pair up in query_text.
inline constexpr const char* kHashEmptyText = "empty hash data";
inline constexpr const char* kHashEmptyContext = "failed to get hash by path";
// The xattr text and its context pair up in query_text.
inline constexpr const char* kXattrEmptyText = "empty xattr data";
// kAll below holds 38 pointers for 37 distinct members, because SaveJson appears twice.
inline constexpr const char* kXattrEmptyContext = "failed to get xattr by path";

// Every method above (SaveJson twice: scene and caller policy).
inline constexpr std::array kAll = {
    &kLoadJson, &kSaveJson, &kSaveCallerPolicy, &kSavePolicy, &kSaveConvertPolicy, &kSaveAddon,
    &kUpdateExectlStrategyState, &kExectlXattrSet, &kExectlXattrMultiSet, &kExectlXattrSetForDir,
    &kExectlXattrClear, &kExectlXattrMultiClear, &kExectlXattrClearForDir, &kExectlWlistAdd,
    &kExectlWlistMultiAdd, &kExectlWlistAddByDir, &kExectlWlistUpdate, &kExectlWlistMultiUpdate,
    &kExectlWlistUpdateByDir, &kExectlWlistDelete, &kExectlWlistMultiDelete, &kExectlWlistDeleteByDir,
    &kExectlWlistChangeStatus, &kExectlWlistMultiChangeStatus, &kExectlWlistLoadAll, &kExectlWlistLoad,
    &kExectlWlistLoadByPath, &kExectlWlistGetHashByPath, &kExectlXattrGet, &kZorvSetStatusPermanent,
    &kZorvSetStatusTemporary, &kZorvGetStatus, &kCompileInitPolicy, &kTdvGetPermissionBypid,
    &kPexarLogV2ForScene, &kIsSmEnabled, &kGetBoxRecordedStatus, &kSetBoxRecordedStatus};

}  // namespace pexar::client::detail::methods

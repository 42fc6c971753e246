// The duplicate guard of uploads: the digests of order data uploaded
// recently, and the claims of the uploads in progress, shared by every
// client of a process.
//
//   UploadClaim claim(recent_uploads(), digest, wait, limit);   // may wait, or refuse
//   ... the order id known: claim.set_order_id(id, answered);
//   ... claim.end(outcome);                                     // how the upload ended
//
// An upload of data another thread is uploading waits for that upload to
// end, and then goes by how it ended: completed, it is refused; known not to
// be at the bank, the waiter takes the claim and goes out; ended without an
// answer after its last segment went out, the bank may hold it and the
// waiter is refused, since sending it again may pay twice.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace kestrum::ebics {

// The digests of order data uploaded recently: 40 lower-case hex digits
// each, oldest first, at most kRecentUploads after an upload.
inline constexpr size_t kRecentUploads = 100;

class KESTRUM_API RecentUploads {
 public:
  virtual ~RecentUploads();
  virtual bool contains(const std::string& digest) const = 0;
  // Appends the digest and drops the oldest one when the store then holds
  // more than kRecentUploads.
  virtual void add(const std::string& digest) = 0;
};

// The process's store, held in memory only.
KESTRUM_API RecentUploads& recent_uploads();

// How an upload ended, as far as the bank goes.
enum class UploadOutcome {
  kNotSent,    // it failed before its last segment went out: not at the bank
  kRefused,    // the bank refused the last segment in a signed answer to its first send: not at the bank
  kUnknown,    // any other end after the last segment went out: the bank may hold it
  kCompleted,  // the bank took it
};

// Marks the calling thread as inside a transaction of a client (it holds
// that client's turn) from enter to leave; calls nest.
KESTRUM_API void enter_transaction() noexcept;
KESTRUM_API void leave_transaction() noexcept;

// Marks the calling thread, for its lifetime, as preparing the upload of
// `digest` before it claims it (its log record, its signature): an upload
// of that digest started meanwhile on this thread, from a log handler, is
// refused as one inside the upload. Nests.
class KESTRUM_API PreparingUpload {
 public:
  explicit PreparingUpload(const std::string& digest) noexcept;
  ~PreparingUpload();
  PreparingUpload(const PreparingUpload&) = delete;
  PreparingUpload& operator=(const PreparingUpload&) = delete;

  static bool on_this_thread(const std::string& digest) noexcept;

 private:
  const std::string& digest_;
  const PreparingUpload* outer_;
};

// The guard's hold on the digest of one upload while it runs. Taking it
// claims the digest among the uploads in progress in the process, then
// tests it against the recent uploads: ValueError "document already
// uploaded" when it is one.
//
// When another thread holds the claim, this one waits (through `wait`) for
// that upload to end, at most `limit`: completed, ValueError "document
// already uploaded"; not at the bank, the claim is taken; outcome unknown,
// ValueError (unknown_outcome); still in progress after `limit`, ValueError
// "an upload of the same data is in progress on another thread".
// A thread that holds a client's turn or a claim, or writes one of the
// library's log records, never waits: it is refused at once with that last
// message (see the .cpp on why). The thread that holds or prepares the
// claim already (an upload started inside the upload, from a log handler)
// is refused with "document already uploaded".
//
// end() lets go of the claim, telling its waiters how the upload ended;
// kCompleted first makes the digest a recent upload. A claim let go without
// end() counts as not sent: the same data may be sent again at once.
//
// In a child of fork() the uploads its parent had in progress never end:
// their data is refused there at once (parent_upload).
class KESTRUM_API UploadClaim {
 public:
  // Waits at most `slice` for the upload in progress to end; true once it
  // has, or once the wait's limit has passed.
  using Ended = std::function<bool(std::chrono::milliseconds slice)>;
  // Calls `ended` until it answers true; what it throws ends the wait, and
  // the claim is not taken.
  using Wait = std::function<void(const Ended& ended)>;

  UploadClaim(RecentUploads& recent, std::string digest, const Wait& wait,
              std::chrono::milliseconds limit = std::chrono::hours(24));
  ~UploadClaim();
  UploadClaim(const UploadClaim&) = delete;
  UploadClaim& operator=(const UploadClaim&) = delete;

  // The order id (none when the bank gave none), named to the waiters
  // should the outcome be unknown; `answered`: the bank has answered the
  // upload's initialisation.
  void set_order_id(const std::optional<std::string>& id, bool answered);
  // Once only. Should recording a completed upload's digest fail, the claim
  // is let go as completed all the same and the error raised.
  void end(UploadOutcome outcome);

 private:
  void release(UploadOutcome outcome) noexcept;

  RecentUploads& recent_;
  std::string digest_;
  bool held_ = false;
};

// The message of an upload refused because the same data's upload on
// another thread ended without an answer.
KESTRUM_API std::string unknown_outcome(const std::optional<std::string>& order_id);

// The message of an upload refused in a child of fork() because its parent
// was uploading the same data at the fork: `answered` tells whether the
// bank had answered that upload's initialisation by then.
KESTRUM_API std::string parent_upload(const std::optional<std::string>& order_id, bool answered);

}  // namespace kestrum::ebics

#pragma once

// The sessions of the Streamable HTTP transport and the policy that ends them: idle time,
// the cap on open sessions, and which session makes room for a new one.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/mcpserver/server.hpp"
#include "lib/mcpserver/stream.hpp"
#include "lib/mcpserver/streamable.hpp"

namespace mcpserver::streamable {

using Clock = std::chrono::steady_clock;

struct Session {
  SessionState state;
  std::mutex mu;  // guards the members below
  bool ended = false;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inflight;
  std::shared_ptr<Stream> getStream;

  // Guarded by the lock of the SessionTable that holds the session.
  bool listed = true;                     // still in the table
  int users = 0;                          // requests being served that name the session
  Clock::time_point lastUsed;             // when the last of them arrived or ended
  std::list<Session*>::iterator idlePos;  // in the table's idle list while users is 0
};

// Ends a session that has left its table: its requests in flight are cancelled and its GET
// stream ends.
void finishEnding(Session& session);

// A new session id: 128 random bits in hex.
std::string newSessionID();

class SessionTable;

// A request's hold on the session it names, from lookup until the request is answered.
// While one is held the session is in use and cannot idle out; letting go counts as the
// session's last use. It reads as the session itself.
class SessionUse {
 public:
  SessionUse() = default;
  SessionUse(std::shared_ptr<SessionTable> table, std::shared_ptr<Session> session)
      : table_(std::move(table)), session_(std::move(session)) {}
  SessionUse(SessionUse&&) noexcept = default;
  SessionUse& operator=(SessionUse&&) = delete;
  ~SessionUse();

  explicit operator bool() const { return session_ != nullptr; }
  Session& operator*() const { return *session_; }
  Session* operator->() const { return session_.get(); }
  operator const std::shared_ptr<Session>&() const { return session_; }

  // Lets go of the session before the request ends, as its last use; the session itself
  // stays reachable through the pointer returned.
  std::shared_ptr<Session> letGo();

 private:
  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<Session> session_;
};

// The open sessions: found by id in constant time, and listed from the longest idle to the
// most recently used, so that the sessions to end are always at the front. Shared with every
// SessionUse, since a request may let go after the handler is gone. No thread watches the
// clock: a session is looked at when a request names it, and the longest-idle ones when a
// session is created.
class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  explicit SessionTable(StreamableOptions options);

  // The session named id, held for one request; empty when there is none. A session found
  // idled out is ended now and not returned.
  SessionUse acquire(const std::string& id);

  void release(Session& session);

  // Adds a new session after ending those that idled out and, at the cap, the longest-idle
  // one. False when the table is full of sessions in use. The idle ones are ended oldest
  // first, so only the front of the list is looked at, and a lookup stays constant-time.
  bool admit(const std::shared_ptr<Session>& session);

  // Takes the session named id out of the table; null when it is not there.
  std::shared_ptr<Session> remove(const std::string& id);

  std::vector<std::string> ids();

  // Ends the sessions that have idled out. Nothing else looks at the clock between
  // requests, so a count of open sessions (a metrics scrape) calls this first.
  void sweep();

  std::size_t maxSessions() const { return options_.maxSessions; }

  // Told of every session opened and ended; set before serving.
  void setObserver(std::shared_ptr<Observer> observer) { observer_ = std::move(observer); }

 private:
  bool idleFor(const Session& session, Clock::time_point now) const;
  bool idledOut(Session& session, Clock::time_point now) const;
  bool endFront(std::vector<std::shared_ptr<Session>>& ended, Clock::time_point now);
  std::shared_ptr<Session> unlist(Session& session);

  StreamableOptions options_;
  std::mutex mu_;  // guards the members below and the table-side members of each Session
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::list<Session*> idle_;  // the sessions no request holds, longest idle first
  std::shared_ptr<Observer> observer_;
};

}  // namespace mcpserver::streamable

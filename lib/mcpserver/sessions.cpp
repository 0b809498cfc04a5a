/*
 * Keeps the open sessions of the Streamable HTTP transport: a map by id for lookup, and an idle
 * list ordered by last use, which a session joins when its last holder releases it and leaves when
 * acquire takes it. acquire and release bracket each request through SessionUse. admit, sweep and
 * remove take sessions out under the table lock through unlist, and finishEnding then cancels
 * their requests and ends their GET stream outside that lock. Where both locks are held here, the
 * table lock is taken first and a session's own lock second.
 */
#include "lib/mcpserver/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <sys/random.h>

namespace mcpserver::streamable {
namespace {

// A request counts until it is answered or cancelled; its handler may run on a little.
bool hasInflight(Session& session) {
  std::lock_guard lock(session.mu);
  return std::any_of(session.inflight.begin(), session.inflight.end(),
                     [](const auto& entry) { return !entry.second->finished.load(); });
}

}  // namespace

void finishEnding(Session& session) {
  // The requests and the GET stream are taken out under the lock and acted on after it is
  // released. Setting ended first keeps dispatch from registering new requests on the session.
  std::unordered_map<std::string, std::shared_ptr<InFlight>> inflight;
  std::shared_ptr<Stream> get;
  {
    std::lock_guard lock(session.mu);
    session.ended = true;
    inflight.swap(session.inflight);
    get = std::move(session.getStream);
  }
  for (auto& [key, f] : inflight) f->cancel();
  if (get) get->post([](Stream& s) { s.ended = true; });
}

std::string newSessionID() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any failure other than EINTR falls back to /dev/urandom, which refills all 16 bytes and
      // not only the part still missing.
      std::ifstream urandom("/dev/urandom", std::ios::binary);
      urandom.read(reinterpret_cast<char*>(raw), sizeof raw);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Each byte becomes two hex digits, high nibble first, so an id is always 32 characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

SessionUse::~SessionUse() {
  if (session_) table_->release(*session_);
}

std::shared_ptr<Session> SessionUse::letGo() {
  std::shared_ptr<Session> s = std::move(session_);
  if (s) table_->release(*s);
  return s;
}

SessionTable::SessionTable(StreamableOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

SessionUse SessionTable::acquire(const std::string& id) {
  const auto now = options_.now();
  std::shared_ptr<Session> expired;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    Session& session = *it->second;
    if (!idledOut(session, now)) {
      // Only the first holder takes the session off the idle list: users going from 0 to 1 erases
      // the entry, while 1 to 2 leaves the list alone.
      if (session.users++ == 0) idle_.erase(session.idlePos);
      session.lastUsed = now;
      return SessionUse(shared_from_this(), it->second);
    }
    expired = unlist(session);
  }
  // Ended outside mu_, since finishEnding takes the session's lock and posts to its stream.
  finishEnding(*expired);
  return {};
}

void SessionTable::release(Session& session) {
  const auto now = options_.now();
  std::lock_guard lock(mu_);
  session.lastUsed = now;
  // A session unlisted while held, for example by DELETE, is not put back on the idle list,
  // because the table no longer owns it.
  if (--session.users == 0 && session.listed) session.idlePos = idle_.insert(idle_.end(), &session);
}

bool SessionTable::admit(const std::shared_ptr<Session>& session) {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Session>> ended;
  bool room = true;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty() && idleFor(*idle_.front(), now)) endFront(ended, now);
    if (options_.maxSessions > 0 && sessions_.size() >= options_.maxSessions) {
      room = false;
      // At the cap, each idle session is tried at most once. endFront rotates a session that has
      // calls in flight to the back, so with two such sessions the loop makes two tries and room
      // stays false.
      for (std::size_t n = idle_.size(); n > 0 && !room; --n) room = endFront(ended, now);
    }
    if (room) {
      session->lastUsed = now;
      session->idlePos = idle_.insert(idle_.end(), session.get());
      sessions_.emplace(session->state.id, session);
      if (observer_) observer_->sessionOpened();
    }
  }
  for (const auto& s : ended) finishEnding(*s);
  return room;
}

std::shared_ptr<Session> SessionTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return unlist(*it->second);
}

void SessionTable::sweep() {
  const auto now = options_.now();
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(mu_);
    // endFront sends a session with calls still running to the back; the count bounds the
    // walk in case every idle one is such.
    for (std::size_t n = idle_.size(); n > 0 && idleFor(*idle_.front(), now); --n)
      endFront(ended, now);
  }
  for (const auto& s : ended) finishEnding(*s);
}

std::vector<std::string> SessionTable::ids() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, session] : sessions_) out.push_back(id);
  return out;
}

bool SessionTable::idleFor(const Session& session, Clock::time_point now) const {
  // A sessionIdle of zero or less turns idle ending off.
  return options_.sessionIdle > std::chrono::nanoseconds(0) &&
         now - session.lastUsed >= options_.sessionIdle;
}

// Idle for the whole idle time, held by no request, with nothing in flight.
bool SessionTable::idledOut(Session& session, Clock::time_point now) const {
  // hasInflight takes the session's lock while mu_ is already held.
  return session.users == 0 && idleFor(session, now) && !hasInflight(session);
}

// Ends the longest-idle session into ended, unless it has a request in flight that no
// connection holds (answers to a client that went away are not waited for): that one counts
// as used now and goes to the back. Under mu_.
bool SessionTable::endFront(std::vector<std::shared_ptr<Session>>& ended, Clock::time_point now) {
  Session& oldest = *idle_.front();
  if (hasInflight(oldest)) {
    oldest.lastUsed = now;
    // splice relinks the node without copying it, so the session's idlePos stays valid.
    idle_.splice(idle_.end(), idle_, idle_.begin());
    return false;
  }
  ended.push_back(unlist(oldest));
  return true;
}

// Under mu_.
std::shared_ptr<Session> SessionTable::unlist(Session& session) {
  auto it = sessions_.find(session.state.id);
  std::shared_ptr<Session> owned = std::move(it->second);
  sessions_.erase(it);
  // A held session has no entry on the idle list, so there is nothing to erase for it.
  if (session.users == 0) idle_.erase(session.idlePos);
  session.listed = false;
  if (observer_) observer_->sessionClosed();
  return owned;
}

}  // namespace mcpserver::streamable

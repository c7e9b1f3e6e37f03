/*
 * Finds TCP ports listening on loopback or wildcard addresses, and their owners, from /proc.
 * listenInodes parses /proc/net/tcp and tcp6 into a map from socket inode to port. inodeOwners
 * walks every process's fd links to map socket inodes to pids. collectPorts joins the two by
 * inode, merges sockets that share a port, and asks for command names. listeningPorts chains these
 * steps, and the write functions render the result as JSON, with null meaning no table was read.
 */
#include "ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "paths.h"
#include "unique_fd.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits `line` at runs of white space into at most `max` fields.
size_t splitFields(std::string_view line, std::string_view* fields, size_t max) {
  size_t count = 0, i = 0;
  while (count < max) {
    while (i < line.size() && isSpace(line[i])) i++;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) i++;
    // Fields stop at `max`; the rest of the line is ignored. For example, "a  b c" with max 2
    // gives "a" and "b".
    fields[count++] = line.substr(start, i - start);
  }
  return count;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number with an optional sign that fits 32 signed bits.
std::optional<int64_t> parseHex32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    int d = hexValue(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + d;
    if (n > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return std::nullopt;
  return n;
}

// The kernel's text for 127.0.0.1 and ::1 (upper case), or all zeros for 0.0.0.0 and ::.
bool loopbackOrWildcard(std::string_view address) {
  std::string upper(address);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper == "0100007F" || upper == "00000000000000000000000001000000") return true;
  // Any non-empty string of zeros counts as a wildcard, whatever its length.
  return !upper.empty() && upper.find_first_not_of('0') == std::string::npos;
}

// The whole content of a (proc) file; nullopt when it cannot be read.
std::optional<std::string> readWhole(const char* path) {
  // Close-on-exec keeps this descriptor out of children spawned while it is open.
  uniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  // Reads until end of file rather than trusting a single read, retrying reads interrupted by a
  // signal.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void parseTCPTable(std::string_view content, listenTable& table) {
  // The first line is the header. Without a newline the text holds no data lines, and nothing is
  // added.
  size_t eol = content.find('\n');
  if (eol == std::string_view::npos) return;  // the header alone
  content.remove_prefix(eol + 1);
  while (!content.empty()) {
    eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    // A last line without a newline is consumed whole, which ends the loop.
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);

    std::string_view f[10];
    // Fields 1, 3 and 9 are the local address:port, the socket state and the inode. Only state
    // "0A" is kept.
    if (splitFields(line, f, 10) < 10 || f[3] != "0A") continue;
    size_t colon = f[1].find(':');
    // The local address must contain exactly one colon, which separates address from port.
    if (colon == std::string_view::npos || f[1].find(':', colon + 1) != std::string_view::npos)
      continue;
    std::string_view address = f[1].substr(0, colon);
    if (!loopbackOrWildcard(address)) continue;
    auto port = parseHex32(f[1].substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) continue;
    // The inode is what the /proc/<pid>/fd links name ("socket:[1234]"); anything but
    // decimal digits cannot be one.
    if (f[9].find_first_not_of("0123456789") != std::string_view::npos) continue;
    // An inode seen twice keeps the port of its later line.
    table[std::string(f[9])] = static_cast<int>(*port);
  }
}

listenTable listenInodes() {
  listenTable table;
  // tcp6 is parsed after tcp, so its lines overwrite any inode the two share.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto content = readWhole(path)) parseTCPTable(*content, table);
  return table;
}

ownerTable inodeOwners() {
  ownerTable owners;
  std::vector<std::string> pids;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* d = ::readdir(proc))
      if (d->d_type == DT_DIR && isDecimal(d->d_name)) pids.emplace_back(d->d_name);
    ::closedir(proc);
  }
  // Sorted as strings, so "1200" comes before "980". If both hold one socket, "980" is written
  // last and owns it.
  std::sort(pids.begin(), pids.end());
  constexpr std::string_view socketPrefix = "socket:[";
  for (const auto& pid : pids) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* d = ::readdir(fds)) {
      if (d->d_name[0] == '.') continue;
      char target[128];
      ssize_t n = ::readlinkat(::dirfd(fds), d->d_name, target, sizeof target);
      // readlinkat does not add a terminator; only the returned length is used.
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      if (link.substr(0, socketPrefix.size()) != socketPrefix) continue;
      link.remove_prefix(socketPrefix.size());
      if (!link.empty() && link.back() == ']') link.remove_suffix(1);
      // Inode "0" is skipped.
      if (link.empty() || link == "0") continue;
      owners[std::string(link)] = static_cast<pid_t>(std::stol(pid));
    }
    ::closedir(fds);
  }
  return owners;
}

std::string commOf(pid_t pid) {
  auto content = readWhole(("/proc/" + std::to_string(pid) + "/comm").c_str());
  if (!content) return "";
  // trimSpace drops the newline that ends the comm file.
  return std::string(trimSpace(*content));
}

std::optional<std::vector<portEntry>> collectPorts(const listenTable& listening,
                                                   const ownerTable& owners, int bound,
                                                   const std::function<std::string(pid_t)>& comm,
                                                   size_t limit) {
  // An empty table gives nullopt. If every port equals `bound`, the result is an empty list
  // instead.
  if (listening.empty()) return std::nullopt;
  // The ordered map sorts by port and merges sockets on the same port, such as an IPv4 and an IPv6
  // listener.
  std::map<int, portEntry> byPort;
  for (const auto& [inode, port] : listening) {
    if (port == bound) continue;
    portEntry& e = byPort[port];
    e.port = port;
    // Once a port has an owner, later sockets on that port are ignored, so comm runs at most once
    // per port.
    if (e.pid != 0) continue;
    auto owner = owners.find(inode);
    if (owner == owners.end()) continue;
    e.pid = owner->second;
    e.process = comm(e.pid);
  }
  std::vector<portEntry> out;
  out.reserve(std::min(byPort.size(), limit));
  // The cut comes after sorting, so the lowest ports are kept. With 300 ports and a limit of 256,
  // the 44 highest are dropped.
  for (auto& [port, e] : byPort) {
    if (out.size() == limit) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<portEntry>> listeningPorts(int bound) {
  listenTable listening = listenInodes();
  // Checking first skips the walk over every process's descriptors when nothing listens.
  if (listening.empty()) return std::nullopt;
  return collectPorts(listening, inodeOwners(), bound, commOf);
}

void writePortEntry(jsonWriter& w, const portEntry& e) {
  w.beginObject().key("port").value(e.port);
  if (e.pid != 0) w.key("pid").value(int64_t(e.pid));
  if (!e.process.empty()) w.key("process").value(e.process);
  w.endObject();
}

void writePorts(jsonWriter& w, const std::optional<std::vector<portEntry>>& ports) {
  if (!ports) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& e : *ports) writePortEntry(w, e);
  w.endArray();
}

std::string portsJSON(const std::optional<std::vector<portEntry>>& ports) {
  jsonWriter w;
  w.beginObject().key("ports");
  writePorts(w, ports);
  w.endObject();
  return w.take();
}

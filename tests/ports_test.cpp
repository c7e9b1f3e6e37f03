/*
 * Unit tests of the port listing: parseTCPTable fills a listenTable (socket inode to port) from
 * kernel TCP table text, collectPorts joins it with an inode-to-pid map into a sorted list with
 * one entry per port, and portsJSON renders that list. Only listening sockets on loopback or
 * wildcard addresses with a port in 1..65535 are kept, and a malformed line is dropped without
 * error.
 */
#include "ports.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const char* header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One table line in the kernel's layout.
std::string line(const std::string& local, const std::string& state, const std::string& inode) {
  // Only the local address, state and inode vary; the remaining columns are fixed filler in the
  // table's order.
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(parseTCPTable, keepsLoopbackAndWildcardListeners) {
  struct {
    std::string text;
    int want;  // the port recorded for inode "7", 0 for none
  } cases[] = {
      {line("0100007F:1F90", "0A", "7"), 8080},                         // 127.0.0.1
      {line("00000000:0016", "0A", "7"), 22},                           // 0.0.0.0
      {line("00000000000000000000000001000000:0050", "0A", "7"), 80},   // ::1
      {line("00000000000000000000000000000000:01BB", "0A", "7"), 443},  // ::
      {line("0100007f:1f90", "0A", "7"), 8080},                         // lower case
      {line("0100007F:1F90", "01", "7"), 0},                            // established
      {line("3500007F:0035", "0A", "7"), 0},                            // 127.0.0.53
      {line("0101A8C0:1F90", "0A", "7"), 0},                            // 192.168.1.1
      {line("0000000000000000FFFF00000100007F:1F90", "0A", "7"), 0},    // mapped v4
      {line("0100007F:0000", "0A", "7"), 0},                            // port 0
      {line("0100007F:10000", "0A", "7"), 0},                           // beyond 65535
      {line("0100007F:XYZ", "0A", "7"), 0},                             // not hex
      {line("0100007F", "0A", "7"), 0},                                 // no port
      {line("0100007F:1F90:1", "0A", "7"), 0},                          // three parts
      {line(":1F90", "0A", "7"), 0},                                    // no address
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0\n", 0},
      {"", 0},
  };
  // A fresh table per case, so an entry for inode "7" can only come from this case's line.
  for (auto& c : cases) {
    listenTable table;
    parseTCPTable(header + c.text, table);
    auto it = table.find("7");
    EXPECT_EQ(it == table.end() ? 0 : it->second, c.want) << c.text;
    EXPECT_LE(table.size(), 1u);
  }
}

TEST(parseTCPTable, skipsTheHeaderAndLetsALaterLineWin) {
  listenTable table;
  // The first line is taken as the header even though it is a valid entry, so inode "5" is lost;
  // inode "6" gets port 2, then the later line overwrites it with 3.
  parseTCPTable(line("0100007F:0001", "0A", "5") + line("0100007F:0002", "0A", "6") +
                    line("0100007F:0003", "0A", "6"),
                table);
  EXPECT_EQ(table, (listenTable{{"6", 3}}));
  parseTCPTable("no newline at all", table);
  parseTCPTable(line("0100007F:0004", "0A", "0A"), table);  // an inode that names nothing
  EXPECT_EQ(table.size(), 1u);
}

TEST(collectPorts, sortsLeavesOutTheHelperAndCuts) {
  auto comm = [](pid_t pid) { return pid == 42 ? std::string("server") : std::string(); };

  // No listeners at all gives nullopt; when the only port is the helper's own 5000, an empty list
  // comes back instead.
  EXPECT_FALSE(collectPorts({}, {}, 0, comm).has_value());
  auto onlyOwn = collectPorts({{"1", 5000}}, {}, 5000, comm);
  ASSERT_TRUE(onlyOwn.has_value());
  EXPECT_TRUE(onlyOwn->empty());

  // One port on two sockets is listed once, with the owner that is known; an owner whose
  // command name is unreadable still gives its pid.
  auto two =
      collectPorts({{"10", 8080}, {"11", 8080}, {"12", 22}}, {{"11", 42}, {"12", 7}}, 5000, comm);
  // Inodes 10 and 11 share 8080 and only 11 has an owner, so 8080 shows pid 42; pid 7 has no
  // command name, so port 22's process is empty.
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].port, 22);
  EXPECT_EQ((*two)[0].pid, 7);
  EXPECT_EQ((*two)[0].process, "");
  EXPECT_EQ((*two)[1].port, 8080);
  EXPECT_EQ((*two)[1].pid, 42);
  EXPECT_EQ((*two)[1].process, "server");

  listenTable many;
  for (int p = 1000; p < 1300; p++) many[std::to_string(p)] = p;
  // Ports 1000..1299 minus the helper's 1000 leave 299, cut to the 256 lowest: 1001 through 1256.
  auto cut = collectPorts(many, {}, 1000, comm);
  ASSERT_EQ(cut->size(), 256u);
  EXPECT_EQ(cut->front().port, 1001);
  EXPECT_EQ(cut->back().port, 1256);
}

TEST(portsJSON, omitsUnknownOwnersAndTellsNullFromEmpty) {
  EXPECT_EQ(portsJSON(std::nullopt), R"({"ports":null})");
  EXPECT_EQ(portsJSON(std::vector<portEntry>{}), R"({"ports":[]})");
  EXPECT_EQ(portsJSON(std::vector<portEntry>{{22, 0, ""}, {80, 9, ""}, {443, 10, "srv"}}),
            R"({"ports":[{"port":22},{"port":80,"pid":9},{"port":443,"pid":10,"process":"srv"}]})");
}

}  // namespace

// Resumable uploads through the running binary: parts that arrive in order, a part cut by a
// dropped connection and the resume after it, offsets that do not fit, parts past the declared
// size, compressed parts, commits that are refused and leave the target as it was, and the
// staged file's end: removed at the commit, at the delete, at the expiry and at the stop.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "compress.h"
#include "digest.h"
#include "testing.h"

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

std::string sha256Of(std::string_view s) {
  sha256Digest d;
  d.update(s);
  return d.hex();
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The staged files in `dir`, by their names.
std::vector<std::string> stagedNames(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".pliv-tmp-", 0) == 0) out.push_back(e.path());
  return out;
}

bj::value parse(const httpResponse& r) {
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  return ec ? bj::value() : v;
}

std::string errorCode(const httpResponse& r) {
  const bj::value v = parse(r);
  if (!v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.at("error").at("code").as_string());
}

int64_t offsetOf(const httpResponse& r) {
  const bj::value v = parse(r);
  if (!v.is_object() || !v.as_object().contains("offset")) return -1;
  return v.at("offset").as_int64();
}

class uploadsE2E : public ::testing::Test {
 protected:
  explicit uploadsE2E(std::vector<std::string> env = {}) : helper({}, false, std::move(env)) {}
  void SetUp() override { ASSERT_TRUE(helper.started()); }

  httpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpClient c(helper.port());
    auto h = helper.authHeader();
    h.insert(h.end(), headers.begin(), headers.end());
    return c.request(method, target, body, h);
  }
  // Opens an upload with the members `fields` (a JSON object's inside, after the path) and
  // returns its id, or "" with the answer's text in `failure`.
  std::string start(const std::string& path, const std::string& fields = "") {
    auto r = call("POST", "/v1/fs/upload",
                  R"({"path":")" + path + "\"" + (fields.empty() ? "" : "," + fields) + "}");
    if (r.status != 200) {
      failure = std::to_string(r.status) + " " + r.body;
      return "";
    }
    return std::string(parse(r).at("upload").as_string());
  }
  httpResponse part(const std::string& id, int64_t offset, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("POST", "/v1/fs/upload/" + id + "?offset=" + std::to_string(offset), body,
                std::move(headers));
  }
  httpResponse status(const std::string& id) { return call("GET", "/v1/fs/upload/" + id); }
  httpResponse commit(const std::string& id) {
    return call("POST", "/v1/fs/upload/" + id + "/commit");
  }
  // Sends the head of a part that announces `announced` bytes, then `sent` of them, and drops
  // the connection.
  void cutPart(const std::string& id, int64_t offset, size_t announced, const std::string& sent,
               const std::string& extraHeaders = "") {
    httpClient c(helper.port());
    c.sendRaw("POST /v1/fs/upload/" + id + "?offset=" + std::to_string(offset) +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + helperProcess::token +
              "\r\n" + extraHeaders + "Content-Length: " + std::to_string(announced) + "\r\n\r\n" +
              sent);
    c.close();
  }
  // Waits until the upload's offset stops at a value other than `from`.
  int64_t offsetAfterCut(const std::string& id, int64_t from) {
    int64_t now = from;
    waitFor([&] {
      auto r = status(id);
      now = offsetOf(r);
      return now != from || r.status != 200;
    }, 10s);
    return now;
  }

  tempDir dir;
  helperProcess helper;
  std::string failure;
};

}  // namespace

TEST_F(uploadsE2E, partsWithACutAndAResumeReplaceTheTargetOnlyAtTheCommit) {
  const std::string target = dir.write("big.bin", "old content");
  const std::string content = randomBytes(300000, 1);
  const std::string id = start(target, R"("size":300000,"sha256":")" + sha256Of(content) + "\"");
  ASSERT_FALSE(id.empty()) << failure;
  EXPECT_EQ(id.size(), 32u);  // 128 bits in hex

  ASSERT_EQ(offsetOf(part(id, 0, content.substr(0, 100000))), 100000);
  // The second part announces 100000 bytes, but the connection drops after 40000 of them.
  cutPart(id, 100000, 100000, content.substr(100000, 40000));
  ASSERT_EQ(offsetAfterCut(id, 100000), 140000);
  EXPECT_EQ(readFile(target), "old content");

  auto r = status(id);
  EXPECT_EQ(r.body, R"({"upload":")" + id + R"(","path":")" + target +
                        R"(","offset":140000,"size":300000})" "\n");
  ASSERT_EQ(offsetOf(part(id, 140000, content.substr(140000))), 300000);
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_EQ(stagedNames(dir.path()).size(), 1u);

  r = commit(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"path":")" + target + R"(","size":300000,"sha256":")" + sha256Of(content) +
                        "\"}\n");
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(stagedNames(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(status(id).status, 404);  // a committed upload is gone
}

TEST_F(uploadsE2E, aPartAtAnotherOffsetIsRefusedWithTheCurrentOne) {
  const std::string id = start(dir.path("f"));
  ASSERT_FALSE(id.empty()) << failure;
  ASSERT_EQ(offsetOf(part(id, 0, "abcde")), 5);
  for (int64_t given : {0, 3, 6, 1000}) {
    auto r = part(id, given, "xyz");
    EXPECT_EQ(r.status, 409) << given;
    EXPECT_EQ(errorCode(r), "offset_mismatch") << given;
    EXPECT_EQ(offsetOf(r), 5) << given;
  }
  EXPECT_EQ(offsetOf(status(id)), 5);
  ASSERT_EQ(commit(id).status, 200);
  EXPECT_EQ(readFile(dir.path("f")), "abcde");
}

TEST_F(uploadsE2E, whileAPartArrivesTheUploadTakesNoOtherPartCommitOrDelete) {
  const std::string id = start(dir.path("f"));
  ASSERT_FALSE(id.empty()) << failure;
  httpClient slow(helper.port());
  slow.sendRaw("POST /v1/fs/upload/" + id + "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Authorization: Bearer " + std::string(helperProcess::token) +
               "\r\nContent-Length: 10\r\n\r\nabcd");
  // The part has begun once another one is refused for it. The probe names an offset the
  // upload is not at: before the slow part begins it is refused as a mismatch, never taken.
  ASSERT_TRUE(waitFor([&] { return errorCode(part(id, 1, "x")) == "upload_busy"; }, 30s));
  struct {
    const char* method;
    std::string target;
  } others[] = {
      {"POST", "/v1/fs/upload/" + id + "?offset=0"},
      {"POST", "/v1/fs/upload/" + id + "/commit"},
      {"DELETE", "/v1/fs/upload/" + id},
  };
  for (auto& o : others) {
    auto r = call(o.method, o.target, "x");
    EXPECT_EQ(r.status, 409) << o.method << " " << o.target;
    EXPECT_EQ(errorCode(r), "upload_busy") << o.method << " " << o.target;
  }
  EXPECT_EQ(offsetOf(status(id)), 0);  // the state is there to see meanwhile
  slow.sendRaw("efghij");
  EXPECT_EQ(offsetOf(slow.readResponse()), 10);
  ASSERT_EQ(commit(id).status, 200);
  EXPECT_EQ(readFile(dir.path("f")), "abcdefghij");
}

TEST_F(uploadsE2E, aPartPastTheSizeIsRefusedWithNothingAppended) {
  // Parts large enough to be stored in several pieces before the one that goes past the size.
  const std::string content = randomBytes(600000, 4);
  const std::string id = start(dir.path("f"), R"("size":600000)");
  ASSERT_FALSE(id.empty()) << failure;
  ASSERT_EQ(offsetOf(part(id, 0, content.substr(0, 8))), 8);
  const std::string tooLong = content.substr(8) + "!";
  auto zstd = compressWhole(contentEncoding::zstd, {tooLong});
  ASSERT_TRUE(zstd);
  struct {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"plain", tooLong, {}},
      {"compressed", *zstd, {{"Content-Encoding", "zstd"}}},  // its length is known only decoded
  };
  for (auto& c : cases) {
    auto r = part(id, 8, c.body, c.headers);
    EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
    EXPECT_EQ(errorCode(r), "bad_request") << c.name;
    EXPECT_EQ(offsetOf(status(id)), 8) << c.name;
  }
  ASSERT_EQ(offsetOf(part(id, 8, content.substr(8))), 600000);
  // The digest forgot the refused parts as the file did.
  auto r = commit(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(sha256Of(content)), std::string::npos) << r.body;
  EXPECT_EQ(readFile(dir.path("f")), content);
}

TEST_F(uploadsE2E, compressedPartsAreStoredDecodedAndACutOneKeepsWhatWasDecoded) {
  const std::string content = randomBytes(200000, 2) + std::string(400000, 'z') + randomBytes(200000, 3);
  const std::string id = start(dir.path("f"), R"("sha256":")" + sha256Of(content) + "\"");
  ASSERT_FALSE(id.empty()) << failure;
  auto gz = compressWhole(contentEncoding::gzip, {content.substr(0, 100000)});
  ASSERT_TRUE(gz);
  ASSERT_EQ(offsetOf(part(id, 0, *gz, {{"Content-Encoding", "gzip"}})), 100000);

  // Damaged compressed data is refused and leaves the upload where it was, also when much of
  // it was decoded before the damage showed (a whole request whose stream ends mid-frame).
  auto zstd = compressWhole(contentEncoding::zstd, {content.substr(100000)});
  ASSERT_TRUE(zstd);
  for (const std::string& damaged : {std::string("not zstd at all"), zstd->substr(0, zstd->size() / 2)}) {
    auto r = part(id, 100000, damaged, {{"Content-Encoding", "zstd"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorCode(r), "bad_request");
    EXPECT_EQ(offsetOf(status(id)), 100000);
  }

  // A compressed part cut in the middle keeps the bytes decoded from what arrived; the resume
  // goes on from there and the digest at the commit shows that they were the right ones.
  cutPart(id, 100000, zstd->size(), zstd->substr(0, zstd->size() / 2),
          "Content-Encoding: zstd\r\n");
  const int64_t at = offsetAfterCut(id, 100000);
  ASSERT_GT(at, 100000);
  ASSERT_LT(at, static_cast<int64_t>(content.size()));
  auto rest = compressWhole(contentEncoding::zstd, {content.substr(at)});
  ASSERT_TRUE(rest);
  ASSERT_EQ(offsetOf(part(id, at, *rest, {{"Content-Encoding", "zstd"}})),
            static_cast<int64_t>(content.size()));
  auto r = commit(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(dir.path("f")), content);
}

TEST_F(uploadsE2E, aRefusedCommitLeavesTheTargetAndKeepsTheUpload) {
  const std::string oldContent = "old content";
  const std::string oldDigest = sha256Of(oldContent);
  struct {
    const char* name;
    std::string fields;
    int status;
    const char* code;
  } cases[] = {
      {"short of the size", R"("size":20)", 409, "size_mismatch"},
      {"another digest", R"("sha256":")" + sha256Of("other") + "\"", 409, "digest_mismatch"},
      {"target changed", R"("ifMatch":")" + sha256Of("something else") + "\"", 412,
       "precondition_failed"},
      {"target exists", R"("ifMatch":"absent")", 412, "precondition_failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.write(c.name, oldContent);
    const std::string id = start(target, c.fields);
    ASSERT_FALSE(id.empty()) << failure;
    ASSERT_EQ(offsetOf(part(id, 0, "new data")), 8);
    auto r = commit(id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(errorCode(r), c.code);
    EXPECT_EQ(readFile(target), oldContent);
    // The staged data is kept for the client to look at, or to complete, until it deletes it.
    auto staged = stagedNames(dir.path());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(readFile(staged[0]), "new data");
    EXPECT_EQ(offsetOf(status(id)), 8);
    r = call("DELETE", "/v1/fs/upload/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(stagedNames(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(status(id).status, 404);
  }
  // The same ifMatch that matches lets the commit through.
  const std::string target = dir.write("matching", oldContent);
  const std::string id = start(target, R"("ifMatch":")" + oldDigest + "\"");
  ASSERT_EQ(offsetOf(part(id, 0, "new data")), 8);
  EXPECT_EQ(commit(id).status, 200);
  EXPECT_EQ(readFile(target), "new data");
}

TEST_F(uploadsE2E, badStartsAreRefused) {
  struct {
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {R"({"path":"relative"})", 400, "bad_path"},
      {R"({"path":")" + dir.path("f") + R"(","size":-1})", 400, "bad_request"},
      {R"({"path":")" + dir.path("f") + R"(","sha256":"abc"})", 400, "bad_request"},
      {R"({"path":")" + dir.path("f") + R"(","ifMatch":"nope"})", 400, "bad_request"},
      {R"({"path":")" + dir.path("no/such/dir/f") + R"("})", 400, "no_directory"},
  };
  for (auto& c : cases) {
    auto r = call("POST", "/v1/fs/upload", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(errorCode(r), c.code) << c.body;
  }
  EXPECT_EQ(stagedNames(dir.path()), std::vector<std::string>{});
  // With parents the missing directories are made, and the staged file goes there.
  const std::string id = start(dir.path("made/here/f"), R"("parents":true)");
  ASSERT_FALSE(id.empty()) << failure;
  EXPECT_EQ(stagedNames(dir.path("made/here")).size(), 1u);
  EXPECT_EQ(status("0123456789abcdef0123456789abcdef").status, 404);
}

TEST_F(uploadsE2E, atMost64AreOpenAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 64; i++) {
    ids.push_back(start(dir.path("f" + std::to_string(i))));
    ASSERT_FALSE(ids.back().empty()) << i << " " << failure;
  }
  auto r = call("POST", "/v1/fs/upload", R"({"path":")" + dir.path("one-more") + "\"}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(errorCode(r), "too_many_uploads");
  EXPECT_EQ(stagedNames(dir.path()).size(), 64u);
  ASSERT_EQ(call("DELETE", "/v1/fs/upload/" + ids[0]).status, 200);
  EXPECT_FALSE(start(dir.path("one-more")).empty()) << failure;
}

TEST_F(uploadsE2E, theStopRemovesStagedFiles) {
  const std::string target = dir.write("f", "old content");
  const std::string id = start(target);
  ASSERT_FALSE(id.empty()) << failure;
  ASSERT_EQ(offsetOf(part(id, 0, "part one")), 8);
  ASSERT_EQ(stagedNames(dir.path()).size(), 1u);
  EXPECT_EQ(helper.signalAndWait(SIGTERM), 0);
  EXPECT_EQ(stagedNames(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(readFile(target), "old content");
}

namespace {

class uploadExpiryE2E : public uploadsE2E {
 protected:
  uploadExpiryE2E() : uploadsE2E({"PLIV_UPLOAD_EXPIRY=1s"}) {}
};

}  // namespace

TEST_F(uploadExpiryE2E, anUntouchedUploadExpiresWithItsStagedFile) {
  const std::string id = start(dir.path("f"));
  ASSERT_FALSE(id.empty()) << failure;
  ASSERT_EQ(offsetOf(part(id, 0, "part one")), 8);
  ASSERT_EQ(stagedNames(dir.path()).size(), 1u);
  // Watched from outside: a request about the upload would count as touching it.
  EXPECT_TRUE(waitFor([&] { return stagedNames(dir.path()).empty(); }, 10s));
  EXPECT_EQ(status(id).status, 404);
  EXPECT_FALSE(fs::exists(dir.path("f")));
}

/*
 * Translates the helper's Chinese error messages into English and decides from an Accept-Language
 * header whether a client wants English. Each catalogue template is cut at its "{}" and "{m}"
 * holes into literal pieces. A backtracking matcher finds the hole texts that make the Chinese
 * pieces spell a message, and those texts are spliced between the English pieces, with "{m}" holes
 * put through englishMessage again. translate tries the catalogue in two passes and takes the
 * first match, and a message that nothing matches is returned as it is. prefersEnglish separately
 * parses the header's ranges and q-values and compares the best English candidate with the best
 * Chinese one.
 */
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace {

// Kept in the order of the subsystems; within a group, a template that another one's Chinese
// form would also match comes first.
constexpr messageForm catalogue[] = {
    // Requests and paths, every route.
    {"请求体不是合法 JSON", "the request body is not valid JSON"},
    {"{} 必须是非负整数", "{} must be a non-negative integer"},
    {"缺少 path", "path is missing"},
    {"必须是绝对路径：{}", "must be an absolute path: {}"},
    {"路径含非法字符", "the path contains an invalid character"},
    {"缺少或错误的 token", "missing or wrong token"},
    {"只支持 {}", "only {} is supported"},
    {"helper 正在退出", "the helper is shutting down"},

    // Files.
    {"paths 不能为空", "paths must not be empty"},
    {"一次最多 {} 个路径", "at most {} paths at a time"},
    {"目录不能按文件读取", "a directory cannot be read as a file"},
    {"offset 超出文件大小（{} > {}）", "offset beyond the file's size ({} > {})"},
    {"大小未知的文件超过 {} MiB：{}", "a file of unknown size passes {} MiB: {}"},
    {"文件已存在：{}", "the file exists: {}"},
    {"文件不存在：{}", "the file does not exist: {}"},
    {"文件内容已变：{}", "the file's content has changed: {}"},
    {"不支持的 Content-Encoding：{}", "unsupported Content-Encoding: {}"},
    {"ifMatch 必须是 64 位十六进制 SHA-256 或 absent",
     "ifMatch must be a 64-digit hexadecimal SHA-256 or absent"},
    {"If-Match 与 If-None-Match 不能同时使用",
     "If-Match and If-None-Match cannot be used together"},
    {"If-None-Match 只能是 *", "If-None-Match can only be *"},
    {"If-Match 必须是带引号的 64 位十六进制 SHA-256",
     "If-Match must be a quoted 64-digit hexadecimal SHA-256"},
    {"目录不存在：{}", "the directory does not exist: {}"},
    {"请求体解压失败：{m}", "the request body could not be decompressed: {m}"},
    {"zstd: 数据不完整", "zstd: incomplete data"},
    {"gzip: 数据不完整", "gzip: incomplete data"},
    {"拒绝跟随共享目录中他人的符号链接：{}",
     "refusing to follow another user's symbolic link in a shared directory: {}"},

    // File management.
    {"遇到挂载点，停止删除：{}", "a mount point stopped the removal: {}"},
    {"已存在且不是目录：{}", "exists and is not a directory: {}"},
    {"拒绝删除根目录", "refusing to remove the root directory"},
    {"拒绝删除 HOME 目录", "refusing to remove the HOME directory"},
    {"拒绝删除 HOME 的上级目录", "refusing to remove a directory above HOME"},
    {"路径不存在：{}", "the path does not exist: {}"},
    {"目录不为空：{}", "the directory is not empty: {}"},
    {"拒绝移动 HOME 目录", "refusing to move the HOME directory"},
    {"拒绝移动 HOME 的上级目录", "refusing to move a directory above HOME"},
    {"不能把目录移到它自身之内：{}", "cannot move a directory into itself: {}"},
    {"目标已存在：{}", "the target exists: {}"},
    {"不能跨文件系统重命名：{} -> {}", "cannot rename across file systems: {} -> {}"},
    {"复制目录需要 recursive：{}", "copying a directory needs recursive: {}"},
    {"只能复制普通文件和目录：{}", "only regular files and directories can be copied: {}"},
    {"目标不能是源本身或在源目录之内：{}", "the target cannot be the source or inside it: {}"},

    // Glob and search.
    {"pattern 不能为空", "pattern must not be empty"},
    {"glob 模式过于复杂：匹配超过工作上限",
     "the glob pattern is too complex: matching passed the work limit"},
    {"正则无效（远端没有 rg，按 Go RE2 语法解析）：{}",
     "invalid regular expression (no rg on the host, parsed with Go's RE2 syntax): {}"},

    // Tasks.
    {"id 长度需要在 1 到 {} 之间，且不含 / ? #",
     "the id must be 1 to {} bytes long, without / ? #"},
    {"command 不能为空", "command must not be empty"},
    {"工作目录不可用：{}", "the working directory is unusable: {}"},
    {"同一 id 的任务已存在，命令为：{}", "a task with this id exists, with the command: {}"},
    {"任务仍在运行，不能删除：{}", "the task is still running and cannot be deleted: {}"},
    {"任务不存在或已过期", "the task does not exist or has expired"},
    {"未知的任务子路径", "unknown task sub-path"},
    {"未知的信号：{}", "unknown signal: {}"},
    {"format 只能是 ansi", "format can only be ansi"},
    {"任务已结束", "the task has ended"},
    {"任务没有终端", "the task has no terminal"},
    {"任务不接受输入", "the task takes no input"},
    {"屏幕暂时不可用，正在重建", "the screen is unavailable for now, it is being rebuilt"},

    // Watching.
    {"id 长度需要在 1 到 {} 之间", "the id must be 1 to {} bytes long"},
    {"exclude 最多 {} 个名字", "exclude takes at most {} names"},
    {"exclude 只能是目录名：{}", "exclude takes directory names only: {}"},
    {"inotify 不可用：{}", "inotify is unavailable: {}"},
    {"epoll 不可用：{}", "epoll is unavailable: {}"},
    {"监听 inotify 失败：{}", "polling inotify failed: {}"},
    {"启动 watch 线程失败：{}", "starting the watch threads failed: {}"},

    // Resumable uploads.
    {"请求体超过了允许的长度", "the request body is longer than allowed"},
    {"分片的 offset 是 {}，上传当前在 {}", "the part's offset is {}, the upload is at {}"},
    {"这个上传正在接收另一个请求", "this upload is receiving another request"},
    {"sha256 必须是 64 位十六进制 SHA-256", "sha256 must be a 64-digit hexadecimal SHA-256"},
    {"同时最多 {} 个上传", "at most {} uploads at a time"},
    {"未知的上传子路径", "unknown upload sub-path"},
    {"上传不存在或已过期", "the upload does not exist or has expired"},
    {"缺少 offset", "offset is missing"},
    {"分片超出声明的大小 {}", "the part passes the declared size {}"},
    {"已收到 {} 字节，声明的大小是 {}", "{} bytes received, the declared size is {}"},
    {"收到的内容的 SHA-256 是 {}", "the SHA-256 of the content received is {}"},

    // Tree archives.
    {"tar 成员名太长", "a tar member's name is too long"},
    {"tar 头校验和不对", "a tar header's checksum is wrong"},
    {"tar 头的数字字段不合法", "a tar header's number field is invalid"},
    {"tar 扩展头太大", "a tar extended header is too large"},
    {"tar pax 记录不合法：{}", "a tar pax record is invalid: {}"},
    {"tar pax 记录不合法", "a tar pax record is invalid"},
    {"tar 数据不完整：在结束标记之前中断", "incomplete tar data: cut off before the end marker"},
    {"tar 已结束", "the tar archive has ended"},
    {"文件在打包时变短：{}", "the file became shorter while it was archived: {}"},
    {"成员名是绝对路径：{}", "a member's name is an absolute path: {}"},
    {"成员名含 NUL 字节", "a member's name contains a NUL byte"},
    {"成员名含 ..：{}", "a member's name contains ..: {}"},
    {"成员名为空", "a member's name is empty"},
    {"目录已存在，不能替换：{}", "the directory exists and cannot be replaced: {}"},
    {"成员的路径经过符号链接，不会写入：{}",
     "the member's path goes through a symbolic link and is not written: {}"},
    {"目录成员的位置是符号链接，不会经过它写入：{}",
     "a directory member's place is a symbolic link; nothing is written through it: {}"},
    {"空间不够：{} 声明 {} 字节，文件系统只剩 {} 字节",
     "not enough space: {} declares {} bytes, the file system has {} bytes left"},
    {"不能解包到 /", "cannot extract into /"},
    {"不是目录：{}", "not a directory: {}"},

    // WebSocket routes: attaching and tunnels.
    {"需要 WebSocket 升级（Upgrade: websocket）", "a WebSocket upgrade is needed (Upgrade: websocket)"},
    {"命令不是合法 JSON", "the command is not valid JSON"},
    {"未知的命令：{}", "unknown command: {}"},
    {"mode 只能是 raw", "mode can only be raw"},
    {"unix 不能与 port 或 host 一起给出", "unix cannot be given with port or host"},
    {"unix 必须是绝对路径", "unix must be an absolute path"},
    {"port 必须是 1 到 65535 的整数", "port must be an integer from 1 to 65535"},
    {"只接受二进制消息和 {\"type\":\"end\"}", "only binary messages and {\"type\":\"end\"} are taken"},
    {"打开的隧道已达上限（{}）", "the open tunnels have reached their limit ({})"},
    {"服务退出", "the helper is stopping"},
};

// A template cut at its holes: literal pieces, and between each two the kind of hole.
struct pattern {
  // Views into the template text, so a pattern is used only while that text lives; a piece is
  // empty where a hole starts or ends the template.
  std::vector<std::string_view> pieces;  // one more than holes
  // Indexed like the holes that match fills; true sends that hole's text through englishMessage
  // again.
  std::vector<bool> translated;          // per hole: "{m}"
};

// Splits at whichever marker comes first, e.g. "offset 超出文件大小（{} > {}）" gives the pieces "offset
// 超出文件大小（", " > " and "）" and two false flags.
pattern cut(std::string_view text) {
  pattern p;
  for (;;) {
    const size_t plain = text.find("{}");
    const size_t nested = text.find("{m}");
    // npos is the largest size_t, so the minimum is the nearer marker that was found, and it is
    // npos only when neither marker remains.
    const size_t at = std::min(plain, nested);
    if (at == std::string_view::npos) break;
    p.pieces.push_back(text.substr(0, at));
    p.translated.push_back(at == nested);
    // Skips the marker itself: three bytes for "{m}", two for "{}".
    text.remove_prefix(at + (at == nested ? 3 : 2));
  }
  p.pieces.push_back(text);
  return p;
}

// Fills `holes` with the texts that make `p` spell `text`, trying each place a piece occurs
// (a path may hold a piece's text). False when no choice does.
bool match(const pattern& p, size_t piece, std::string_view text,
           std::vector<std::string_view>& holes) {
  // Piece 0 must be a prefix, and a template without holes matches only the exact text; otherwise
  // the text after that prefix goes to piece 1.
  const std::string_view lit = p.pieces[piece];
  if (piece == 0) {
    if (!text.starts_with(lit)) return false;
    return p.pieces.size() == 1 ? text.size() == lit.size()
                                : match(p, 1, text.substr(lit.size()), holes);
  }
  // `text` begins with the hole before this piece.
  const bool last = piece + 1 == p.pieces.size();
  // The last piece must end the text, so the final hole takes everything in between: for
  // "必须是绝对路径：{}" the last piece is empty and the hole is the whole rest, e.g. "/a/b".
  if (last) {
    if (!text.ends_with(lit)) return false;
    holes.push_back(text.substr(0, text.size() - lit.size()));
    return true;
  }
  // A middle piece's text may also occur inside the hole before it, so each occurrence is tried
  // from left to right. A failed choice pops its hole, which leaves `holes` with no extra entries
  // when false comes back.
  for (size_t at = text.find(lit); at != std::string_view::npos; at = text.find(lit, at + 1)) {
    holes.push_back(text.substr(0, at));
    if (match(p, piece + 1, text.substr(at + lit.size()), holes)) return true;
    holes.pop_back();
  }
  return false;
}

// `message` in English by `form`, when the form's Chinese matches it whole.
std::optional<std::string> translateBy(const messageForm& form, std::string_view message) {
  // Both templates are cut again on every call; nothing is cached.
  const pattern from = cut(form.chinese);
  std::vector<std::string_view> holes;
  if (!match(from, 0, message, holes)) return std::nullopt;
  const pattern to = cut(form.english);
  std::string out(to.pieces[0]);
  // Hole i of the Chinese form fills hole i of the English form; the bound on to.pieces keeps the
  // loop in range even if the English form has fewer holes.
  for (size_t i = 0; i < holes.size() && i + 1 < to.pieces.size(); i++) {
    // "请求体解压失败：zstd: 数据不完整" matches with the hole "zstd: 数据不完整", which is translated itself,
    // giving "the request body could not be decompressed: zstd: incomplete data".
    if (from.translated[i])
      out += englishMessage(holes[i]);
    else
      out += holes[i];
    out += to.pieces[i + 1];
  }
  return out;
}

std::optional<std::string> translate(std::string_view message) {
  // Entries that begin with their own words are tried before those that begin with a hole, so
  // that a path ending in another message's words is not taken for that message.
  for (int pass = 0; pass < 2; pass++)
    for (const auto& form : catalogue) {
      // Pass 0 takes entries whose Chinese form begins with words, and pass 1 takes those that
      // begin with "{", such as "{} 必须是非负整数". So "必须是绝对路径：/x 必须是非负整数" is taken by the
      // absolute-path entry, and its whole tail is kept as the path.
      if (form.chinese.starts_with("{") != (pass == 1)) continue;
      if (auto english = translateBy(form, message)) return english;
    }
  return std::nullopt;
}

// Folds case byte by byte; the cast to unsigned char keeps bytes of multi-byte characters from
// reaching tolower as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the white space HTTP allows around list elements and parameters.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A q-value: "0" to "1" with up to three decimals; nullopt when malformed.
std::optional<int> qValue(std::string_view text) {
  // Returns thousandths: "0.5" gives 0 + 5×100 = 500, "1" gives 1000 and "0.25" gives 250. "1.5"
  // adds up to 1500 and is refused by the final check, and "0.1234" is refused because it has four
  // decimals.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = (text[0] - '0') * 1000;
  text.remove_prefix(1);
  if (text.empty()) return thousandths;
  // At most four characters remain: the dot and up to three digits.
  if (text[0] != '.' || text.size() > 4) return std::nullopt;
  int scale = 100;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (thousandths > 1000) return std::nullopt;
  return thousandths;
}

}  // namespace

// The array in its declared order, the order that translate relies on.
std::span<const messageForm> messageCatalogue() { return catalogue; }

std::string englishMessage(std::string_view message) {
  if (auto english = translate(message)) return *english;
  return std::string(message);
}

bool prefersEnglish(std::string_view header) {
  // For each of the two languages: the q of the range naming it most specifically ("en" over
  // "*"), and where that range stands in the list.
  struct choice {
    // In thousandths, like qValue's result; it stays 0 until a range counts, and the final test
    // reads that as English not wanted.
    int q = 0;
    int specificity = -1;  // -1 none, 0 "*", 1 the language
    // The 1-based index of the element that set this choice, used only to break ties in q.
    size_t position = 0;
  } english, chinese;
  size_t position = 0;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    // Counts every element, including empty and malformed ones, so positions are good only for
    // comparing order.
    position++;
    const size_t semi = element.find(';');
    const std::string range = lower(trimmed(element.substr(0, semi)));
    int q = 1000;
    // An empty range, such as the one after a trailing comma, leaves the element out.
    bool valid = !range.empty();
    for (std::string_view params = semi == std::string_view::npos ? "" : element.substr(semi + 1);
         valid && !params.empty();) {
      const size_t next = params.find(';');
      const std::string_view param = trimmed(params.substr(0, next));
      params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
      // Parameters other than q are skipped; the q key is matched in either case.
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      auto parsed = qValue(trimmed(param.substr(2)));
      if (parsed)
        q = *parsed;
      else
        valid = false;
    }
    if (!valid) continue;  // a malformed element is left out, the rest still counts
    // The part before the first hyphen: "en-us" gives "en", and "zh-hant-tw" gives "zh".
    const std::string primary = range.substr(0, range.find('-'));
    auto consider = [&](choice& c, int specificity) {
      // A more specific range beats "*" whatever its q, so in "en;q=0, *" English keeps q 0 and
      // the answer is Chinese. At equal specificity only a strictly higher q replaces a choice, so
      // the earlier element wins a tie.
      if (specificity < c.specificity) return;
      if (specificity == c.specificity && q <= c.q) return;
      c = {q, specificity, position};
    };
    if (range == "*") {
      consider(english, 0);
      consider(chinese, 0);
    } else if (primary == "en") {
      consider(english, 1);
    } else if (primary == "zh") {
      consider(chinese, 1);
    }
  }
  // English was refused with q=0, or it was never covered by "en…" or "*".
  if (english.q == 0) return false;
  if (english.q != chinese.q) return english.q > chinese.q;
  // "en,zh" gives equal q with English at position 1 before Chinese at 2, so the answer is true.
  // "zh-CN,en;q=0.9" compares 1000 with 900 and gives false. "*" alone puts both languages at q
  // 1000 in the same position, so Chinese stays.
  return chinese.specificity < 0 || english.position < chinese.position;
}

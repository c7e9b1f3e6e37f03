// An Accept-Language header, and a message whose holes carry outside text (a path, a name).
// Property: the header's choice does not depend on white space around its elements, and
// "en" put first with a higher q than anything else always wins; a message without Chinese
// comes back as it is, and one built from a template and the input is put into English with
// the input carried over whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool english = prefersEnglish(text);
  if (prefersEnglish(" " + text + " ") != english) std::abort();
  if (!prefersEnglish("en;q=1, " + text) && text.find(',') == std::string::npos) {
    // Only a range of q=1 named before can tie with it, and "en" comes first.
    std::abort();
  }
  const std::string kept = englishMessage(text);
  bool chinese = false;
  for (unsigned char c : text) chinese |= c >= 0x80;
  if (!chinese && kept != text) std::abort();
  // A path hole carries the input over as it is.
  if (englishMessage("目录不存在：/" + text) != "the directory does not exist: /" + text)
    std::abort();
  // A nested hole is translated itself.
  if (englishMessage("请求体解压失败：" + text) !=
      "the request body could not be decompressed: " + englishMessage(text))
    std::abort();
  return 0;
}

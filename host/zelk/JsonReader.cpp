#include "host/zelk/JsonReader.h"

#include <set>
#include <vector>

#include "host/zelk/MessageText.h"
#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

using Json = nlohmann::json;

// Builds the document as the parser reads it, keeping the path of the value
// being read so that a refusal can name it. Each open array or object keeps
// only the step from its parent ("[3]", ".fields"), so memory grows with
// the input, not with the square of its depth.
class Reader {
 public:
  explicit Reader(Json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
  bool string(Json::string_t& v) { return value(v); }
  bool binary(Json::binary_t& v) { return value(Json::binary(v)); }

  bool start_object(size_t) { return open(Json::object(), false); }
  bool start_array(size_t) { return open(Json::array(), true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      throw ToolError(kExitUsage, jsonChild(path(), k) + ": given twice");
    }
    f.key = k;
    return true;
  }

  bool parse_error(size_t, const std::string& token, const nlohmann::detail::exception& e) {
    if (e.id == 406) {  // out_of_range.406: a number that overflows a double
      std::string where = here();
      throw ToolError(kExitUsage, (where.empty() ? "the description" : where) + ": the number " + shortened(token) +
                                      " is beyond what a JSON number holds");
    }
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    bool array;
    std::string step;         // from the parent: "[3]", ".key" ("key" at the top)
    size_t count = 0;         // elements so far, for an array
    std::string key;          // the key just read, for an object
    std::set<std::string> keys;
  };

  // The path of the innermost open array or object.
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) out += f.step;
    return out;
  }

  // The step from the innermost frame to the value about to be read.
  std::string nextStep() const {
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    if (f.array) return jsonIndex("", f.count);
    return frames_.size() == 1 ? jsonChild("", f.key) : "." + jsonChild("", f.key);
  }

  // The path of the value about to be read.
  std::string here() const { return path() + nextStep(); }

  // Puts `v` where the next value goes; the node it now is.
  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.array) {
      f.node->push_back(std::move(v));
      ++f.count;
      return &f.node->back();
    }
    Json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool value(Json v) {
    place(std::move(v));
    return true;
  }

  bool open(Json empty, bool array) {
    std::string step = nextStep();
    if (frames_.size() == kMaxJsonDepth) {
      throw ToolError(kExitUsage, shortened(path() + step, 2 * kMessageTextMax) + ": nested deeper than " +
                                      std::to_string(kMaxJsonDepth) + " arrays and objects");
    }
    // An array's element count advances when the element opens; its own
    // elements are appended to it only while it is the innermost frame, so
    // the pointer stays valid.
    Json* node = place(std::move(empty));
    frames_.push_back({node, array, std::move(step), 0, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::string error_;
};

// The library's message without its "[json.exception...] " tag, the text it
// last read cut short.
std::string libraryMessage(const std::string& what) {
  size_t cut = what.find("] ");
  std::string message = cut == std::string::npos ? what : what.substr(cut + 2);
  const std::string mark = "last read: '";
  size_t begin = message.find(mark);
  if (begin == std::string::npos) return message;
  begin += mark.size();
  // The library's own "; expected" is the last: what was read may hold the same words.
  size_t end = message.rfind("'; expected ");
  if (end == std::string::npos) end = message.size() - (message.back() == '\'' ? 1 : 0);
  if (end < begin) return message;
  return message.substr(0, begin) + shortened(std::string_view(message).substr(begin, end - begin)) + message.substr(end);
}

}  // namespace

std::string jsonChild(const std::string& path, const std::string& key) {
  std::string shown = shortened(key);
  return path.empty() ? shown : path + "." + shown;
}
std::string jsonIndex(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

Json readJson(std::span<const uint8_t> text, const std::string& source) {
  Json root;
  Reader reader(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, true);
  } catch (const Json::exception& e) {
    // Anything else the library refuses, by the base of its exceptions.
    throw ToolError(kExitUsage, source + ": not JSON: " + libraryMessage(e.what()));
  }
  if (!ok) throw ToolError(kExitUsage, source + ": not JSON: " + libraryMessage(reader.error()));
  return root;
}

}  // namespace zelktool

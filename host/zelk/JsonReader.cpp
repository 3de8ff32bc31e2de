#include "host/zelk/JsonReader.h"

#include <set>
#include <vector>

#include "host/zelk/ToolSupport.h"

namespace zelktool {

namespace {

using Json = nlohmann::json;

// Builds the document as the parser reads it, keeping the path of the value
// being read so that a refusal can name it.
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
      throw ToolError(kExitUsage, jsonChild(f.path, k) + ": given twice");
    }
    f.key = k;
    return true;
  }

  bool parse_error(size_t, const std::string& token, const nlohmann::detail::exception& e) {
    if (e.id == 406) {  // out_of_range.406: a number that overflows a double
      std::string where = here();
      throw ToolError(kExitUsage, (where.empty() ? "the description" : where) + ": the number " + token +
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
    std::string path;
    size_t count = 0;         // elements so far, for an array
    std::string key;          // the key just read, for an object
    std::set<std::string> keys;
  };

  // The path of the value about to be read.
  std::string here() const {
    if (frames_.empty()) return "";
    const Frame& f = frames_.back();
    return f.array ? jsonIndex(f.path, f.count) : jsonChild(f.path, f.key);
  }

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
    std::string path = here();
    // An array's element count advances when the element opens; its own
    // elements are appended to it only while it is the innermost frame, so
    // the pointer stays valid.
    Json* node = place(std::move(empty));
    frames_.push_back({node, array, path, 0, {}, {}});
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

}  // namespace

std::string jsonChild(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string jsonIndex(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

Json readJson(std::span<const uint8_t> text, const std::string& source) {
  Json root;
  Reader reader(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, true);
  } catch (const Json::exception& e) {
    // Anything else the library refuses, by the base of its exceptions.
    std::string what = e.what();
    size_t cut = what.find("] ");
    throw ToolError(kExitUsage, source + ": not JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
  if (!ok) {
    const std::string& what = reader.error();
    size_t cut = what.find("] ");
    throw ToolError(kExitUsage, source + ": not JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
  return root;
}

}  // namespace zelktool

// Helpers of the round-end rule walks: the live values found by walking them
// alongside a rule table, and the JSON text of live values written once a
// round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/json.h>

namespace unidata {

// Members of a JSON object looked up by names that come in ascending byte
// order, as a rule table's keys do: the library keeps an object's members in
// that same order (bytes compared as unsigned, then the shorter name first),
// so one iterator walks along instead of a search per name. Names must not
// repeat or go back. Members entered or erased through the walk leave it
// valid; the object must not change otherwise while the walk lives.
class MemberWalk {
 public:
  // With `max_skip`, a name that lies more than that many members ahead is
  // looked up instead, and so is every name after it: for a few names spread
  // over a large object, where stepping over the members between them would
  // cost more than looking them up.
  explicit MemberWalk(Json::Value& object, Json::ArrayIndex max_skip = kNoLimit)
      : object_(object), max_skip_(max_skip) {}

  // What object[name] gives: the member, entered as null when it is missing.
  // A null object becomes an object first; any other kind throws the
  // library's error, as object[name] does, at the first name.
  Json::Value& demand(std::string_view name) {
    if (!started_) {
      if (!object_.isObject()) object_[std::string(name)];
      start();
    }
    switch (seek(name)) {
      case Seek::found:
        return take();
      case Seek::missing:
        return object_[std::string(name)];  // entered right before at_
      case Seek::far:
        break;
    }
    return *object_.demand(name.data(), name.data() + name.size());
  }

  // The member, or nullptr when it is missing or the object is not an object.
  const Json::Value* find(std::string_view name) {
    if (!started_) {
      if (!object_.isObject()) return nullptr;
      start();
    }
    switch (seek(name)) {
      case Seek::found:
        return &take();
      case Seek::missing:
        return nullptr;
      case Seek::far:
        break;
    }
    return object_.find(name.data(), name.data() + name.size());
  }

  // What object.removeMember(name) does to an object; nothing to anything
  // else.
  void erase(std::string_view name) {
    if (!started_) {
      if (!object_.isObject()) return;
      start();
    }
    switch (seek(name)) {
      case Seek::found:
        take();  // the walk moves on before the member goes
        break;
      case Seek::missing:
        return;
      case Seek::far:
        break;
    }
    object_.removeMember(name.data(), name.data() + name.size(), nullptr);
  }

 private:
  static constexpr Json::ArrayIndex kNoLimit = ~Json::ArrayIndex{0};
  enum class Seek { found, missing, far };

  void start() {
    at_ = object_.begin();
    remaining_ = object_.size();
    started_ = true;
  }

  // Moves past the members before `name` and says whether at_ is `name`
  // itself; far once more than max_skip_ members lay before it, and from then
  // on.
  Seek seek(std::string_view name) {
    if (lost_) return Seek::far;
    for (Json::ArrayIndex skipped = 0; remaining_ != 0; step(), ++skipped) {
      if (at_name_ == nullptr) {
        const char* end = nullptr;
        at_name_ = at_.memberName(&end);
        at_length_ = static_cast<std::size_t>(end - at_name_);
      }
      const int order = compare(at_name_, at_length_, name);
      if (order >= 0) return order == 0 ? Seek::found : Seek::missing;
      if (skipped == max_skip_) {
        lost_ = true;
        return Seek::far;
      }
    }
    return Seek::missing;
  }

  void step() {
    ++at_;
    --remaining_;
    at_name_ = nullptr;
  }

  Json::Value& take() {
    Json::Value& member = *at_;
    step();
    return member;
  }

  // The library's order of member names. Names are short, and in a steady
  // round each is the member the walk stands on: equal names are told apart
  // with a few word loads, others byte by byte; neither costs a call.
  static int compare(const char* name, std::size_t length, std::string_view other) {
    if (length == other.size() && length >= 4 && length <= 16 && same(name, other.data(), length))
      return 0;
    const std::size_t common = length < other.size() ? length : other.size();
    if (common > 16) {
      const int order = std::memcmp(name, other.data(), common);
      if (order != 0) return order;
    } else {
      for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<unsigned char>(name[i]);
        const auto b = static_cast<unsigned char>(other[i]);
        if (a != b) return a < b ? -1 : 1;
      }
    }
    return length < other.size() ? -1 : length > other.size() ? 1 : 0;
  }

  // Whether a and b, both `length` (4 to 16) bytes long, are equal: the first
  // and the last word of each, overlapping where the name is short.
  static bool same(const char* a, const char* b, std::size_t length) {
    if (length >= 8) return word<uint64_t>(a, b, 0) && word<uint64_t>(a, b, length - 8);
    return word<uint32_t>(a, b, 0) && word<uint32_t>(a, b, length - 4);
  }

  template <class Word>
  static bool word(const char* a, const char* b, std::size_t at) {
    Word x;
    Word y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  }

  Json::Value& object_;
  Json::ValueIterator at_;
  const Json::ArrayIndex max_skip_;
  Json::ArrayIndex remaining_ = 0;  // members from at_ to the end
  const char* at_name_ = nullptr;   // at_'s name, once read
  std::size_t at_length_ = 0;
  bool started_ = false;
  bool lost_ = false;  // names are looked up
};

// The JSON text of live values as Json::writeString writes them with no
// indentation, made with one writer and one stream that live as long as
// this; each value is written once until forget().
class JsonTexts {
 public:
  JsonTexts() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    writer_.reset(builder.newStreamWriter());
  }
  JsonTexts(const JsonTexts&) = delete;
  JsonTexts& operator=(const JsonTexts&) = delete;

  // The text of `value`, which must stay unchanged and in place until
  // forget() (a member of live values during one rule walk).
  const std::string& operator()(const Json::Value& value) {
    if (value.isNull()) {
      if (null_text_.empty()) null_text_ = write(value);
      return null_text_;
    }
    for (std::size_t i = 0; i < used_; ++i)
      if (texts_[i].first == &value) return texts_[i].second;
    if (used_ == texts_.size()) texts_.emplace_back();
    auto& slot = texts_[used_++];
    slot.first = &value;
    slot.second = write(value);
    return slot.second;
  }

  // Drops the values' texts (not the memory that held them).
  void forget() { used_ = 0; }

 private:
  // Collects what the writer writes in a string that keeps its memory.
  class Sink final : public std::streambuf {
   public:
    std::string text;

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      text.push_back(traits_type::to_char_type(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };

  const std::string& write(const Json::Value& value) {
    sink_.text.clear();
    writer_->write(value, &out_);
    return sink_.text;
  }

  std::unique_ptr<Json::StreamWriter> writer_;
  Sink sink_;
  std::ostream out_{&sink_};
  std::vector<std::pair<const Json::Value*, std::string>> texts_;
  std::size_t used_ = 0;
  std::string null_text_;
};

// A line of text put together from pieces in memory that is kept from line
// to line.
class LineBuffer {
 public:
  void assign(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    if (bytes_.size() < size) bytes_.resize(size);
    char* at = bytes_.data();
    for (const std::string_view piece : pieces) {
      if (piece.empty()) continue;
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    size_ = size;
  }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

 private:
  std::vector<char> bytes_;
  std::size_t size_ = 0;
};

}  // namespace unidata

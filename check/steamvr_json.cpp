/*
 * Writes a JSON value as text by walking it recursively, with one Writer for each call. Value
 * sends objects and arrays to their own methods, which call it again for their members, and
 * appends anything else directly. The three share the output, the current indent and the flag that
 * says whether a line has just been begun.
 */
#include "check/steamvr_json.h"

#include <string_view>

namespace trovalin::check {
namespace {

using nlohmann::ordered_json;

// jsoncpp's styled writer, reduced to what its defaults do: `indented_` says that a line was
// just begun, so the next token needs no new line of its own.
class Writer {
public:
    std::string Text(const ordered_json& root) {
        // Set so that the first brace does not get a line feed before it. The text is moved out at
        // the end, so a Writer is good for one call.
        indented_ = true;
        Value(root);
        return std::move(out_);
    }

private:
    void NewLine() {
        out_ += '\n';
        out_ += indent_;
    }

    // Puts a brace, bracket or key on a line of its own, unless Array has just begun one for it.
    void OnItsLine(std::string_view token) {
        if (!indented_) {
            NewLine();
        }
        out_ += token;
        indented_ = false;
    }

    void Value(const ordered_json& value) {
        if (value.is_object()) {
            Object(value);
        } else if (value.is_array()) {
            Array(value);
        } else {
            out_ += value.dump(-1, ' ', true);
        }
    }

    void Object(const ordered_json& object) {
        if (object.empty()) {
            out_ += "{}";
            return;
        }
        OnItsLine("{");
        indent_ += '\t';
        bool first = true;
        for (const auto& [key, member] : object.items()) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            OnItsLine(ordered_json(key).dump(-1, ' ', true));
            out_ += " : ";
            Value(member);
        }
        indent_.pop_back();
        OnItsLine("}");
    }

    void Array(const ordered_json& array) {
        if (array.empty()) {
            out_ += "[]";
            return;
        }
        OnItsLine("[");
        indent_ += '\t';
        bool first = true;
        for (const ordered_json& element : array) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (!indented_) {
                NewLine();
            }
            // Tells a nested object or array that its line exists already. A number or string does
            // not clear the flag, so it is cleared after the element; otherwise the closing
            // bracket would stay on that line.
            indented_ = true;
            Value(element);
            indented_ = false;
        }
        indent_.pop_back();
        OnItsLine("]");
    }

    std::string out_;
    std::string indent_;
    bool indented_ = true;
};

}  // namespace

std::string SteamVrJsonText(const ordered_json& value) {
    return Writer().Text(value);
}

}  // namespace trovalin::check

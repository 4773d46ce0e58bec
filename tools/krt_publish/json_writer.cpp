/*
 * Wraps one yajl generator that builds a JSON document in memory. Each method emits one token and
 * turns any status other than ok into std::runtime_error, so a call out of order, such as a value
 * where a key is due or a close without an open, throws. node walks a parsed yajl tree recursively
 * and emits it again through the same calls. text can be read at any point and returns what has
 * been generated so far.
 */
#include "tools/krt_publish/json_writer.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace qv::Publish {

// With no callbacks yajl uses its default allocator; a null generator means the allocation failed.
JsonWriter::JsonWriter(bool pretty) : gen_(yajl_gen_alloc(nullptr)) {
    if (!gen_)
        throw std::bad_alloc();
    // Beautify mode adds newlines, and the indent string sets two blanks per level.
    if (pretty) {
        yajl_gen_config(gen_.get(), yajl_gen_beautify, 1);
        yajl_gen_config(gen_.get(), yajl_gen_indent_string, "  ");
    }
}

void JsonWriter::check(yajl_gen_status status) {
    if (status != yajl_gen_status_ok)
        throw std::runtime_error("JSON generator error " + std::to_string(static_cast<int>(status)));
}

void JsonWriter::begin_object() { check(yajl_gen_map_open(gen_.get())); }
void JsonWriter::end_object() { check(yajl_gen_map_close(gen_.get())); }
void JsonWriter::begin_array() { check(yajl_gen_array_open(gen_.get())); }
void JsonWriter::end_array() { check(yajl_gen_array_close(gen_.get())); }

void JsonWriter::string(std::string_view text) {
    check(yajl_gen_string(gen_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void JsonWriter::integer(std::int64_t value) { check(yajl_gen_integer(gen_.get(), value)); }

void JsonWriter::node(yajl_val value) {
    // A null pointer is written as JSON null, the same as a parsed null value.
    switch (value ? value->type : yajl_t_null) {
    case yajl_t_string:
        string(value->u.string);
        return;
    case yajl_t_number:
        // yajl_gen_number writes the parsed number's text unchanged, so a value such as 1.50 or a
        // very large integer is not converted through a double.
        check(yajl_gen_number(gen_.get(), value->u.number.r, std::strlen(value->u.number.r)));
        return;
    case yajl_t_object:
        begin_object();
        for (std::size_t i = 0; i < value->u.object.len; ++i) {
            // Keys are written as strings, and each key is followed at once by its value, the
            // order the generator requires inside an object.
            key(value->u.object.keys[i]);
            node(value->u.object.values[i]);
        }
        end_object();
        return;
    case yajl_t_array:
        begin_array();
        for (std::size_t i = 0; i < value->u.array.len; ++i)
            node(value->u.array.values[i]);
        end_array();
        return;
    case yajl_t_true:
    case yajl_t_false:
        check(yajl_gen_bool(gen_.get(), value->type == yajl_t_true));
        return;
    default:
        check(yajl_gen_null(gen_.get()));
        return;
    }
}

std::string JsonWriter::text() const {
    const unsigned char* buffer = nullptr;
    size_t length = 0;
    // The generator's buffer is copied into the returned string, so the text stays valid when the
    // generator goes on writing.
    check(yajl_gen_get_buf(gen_.get(), &buffer, &length));
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

} // namespace qv::Publish

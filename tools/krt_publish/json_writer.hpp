#pragma once

// Writing JSON documents with yajl's generator, including values copied
// from a parsed tree, so that a catalogue keeps what it already holds.

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::Publish {

class JsonWriter {
public:
    // Pretty output indents each level by two blanks.
    explicit JsonWriter(bool pretty);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name) { string(name); }
    void string(std::string_view text);
    void integer(std::int64_t value);
    // A copy of a parsed value; numbers keep their original text.
    void node(yajl_val value);

    // The document so far.
    std::string text() const;

private:
    struct GenFree {
        void operator()(yajl_gen generator) const noexcept { yajl_gen_free(generator); }
    };
    static void check(yajl_gen_status status);

    std::unique_ptr<yajl_gen_t, GenFree> gen_;
};

} // namespace qv::Publish

#pragma once
// The byte buffers of file chunks, taken for a chunk and handed back once it has been written
// to its file or to the phone. A fresh buffer per chunk is mapped anew each time, since the
// allocator returns freed ones to the system at once, and those page faults cost more than
// encrypting the chunk; the few buffers kept here spare them.
#include <string>

namespace phone_link::files::detail {

// A string with the storage of a buffer handed back, when one is kept, else an empty one. Its
// contents are left over: the taker resizes it and overwrites what it uses.
std::string take_chunk_buffer();
// Keeps the storage of `buffer` for a later chunk, unless enough are kept already or it is
// not the size of a chunk.
void give_back_chunk_buffer(std::string buffer);

}  // namespace phone_link::files::detail

#pragma once
// The byte buffers of file chunks, taken for a chunk and handed back once it has been written
// to its file or to the phone. A buffer made for each chunk, on one thread, and freed on
// another mostly goes back to the system (the allocator trims its arenas) and is mapped anew
// for the next chunk; those page faults cost more than encrypting the chunk. The few buffers
// kept here spare them.
#include <string>

namespace phone_link::files::detail {

// A string with the storage of a buffer handed back, when one is kept, else an empty one. Its
// contents are left over: the taker resizes it and overwrites what it uses.
std::string take_chunk_buffer();
// Keeps the storage of `buffer` for a later chunk, unless enough are kept already or it is
// not chunk-sized.
void give_back_chunk_buffer(std::string buffer);
// Whether the storage of `buffer` fits a chunk, and no more than that.
bool chunk_sized(const std::string& buffer);

}  // namespace phone_link::files::detail

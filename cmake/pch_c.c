/* The C translation unit of the shared precompiled header (mirror has C sources). */

# The stylesheet's six fonts, taken from Debian's font packages (fonts-inter ships OpenType
# files, Manrope and JetBrains Mono TrueType ones) and built into the program.
set(TQ_FONT_DIR /usr/share/fonts CACHE PATH "Where Debian's font packages install their files")
set(TQ_FONTS
  opentype/inter/Inter-Regular.otf
  opentype/inter/Inter-Medium.otf
  opentype/inter/Inter-SemiBold.otf
  truetype/manrope/Manrope-Medium.ttf
  truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
  truetype/jetbrains-mono/JetBrainsMono-Bold.ttf)
set(TQ_FONT_ASM "")
set(TQ_FONT_SYMBOLS "")
set(TQ_FONT_TABLE "")
set(TQ_FONT_PATHS "")
set(i 0)
foreach(rel IN LISTS TQ_FONTS)
  set(path "${TQ_FONT_DIR}/${rel}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: install fonts-inter, fonts-manrope and fonts-jetbrains-mono")
  endif()
  get_filename_component(file "${rel}" NAME)
  list(APPEND TQ_FONT_PATHS "${path}")
  string(APPEND TQ_FONT_ASM "    \".balign 16\\ntq_font_${i}:\\n.incbin \\\"${path}\\\"\\ntq_font_${i}_end:\\n\"\n")
  # The digest makes the source itself change with the font, so a compiler cache, which does
  # not see what .incbin reads, never keeps an old font.
  file(SHA256 "${path}" digest)
  string(APPEND TQ_FONT_SYMBOLS "// ${file}: sha256 ${digest}\n")
  string(APPEND TQ_FONT_SYMBOLS "extern const unsigned char tq_font_${i}[], tq_font_${i}_end[];\n")
  string(APPEND TQ_FONT_TABLE "      {\"${file}\", between(tq_font_${i}, tq_font_${i}_end)},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(TQ_FONT_COUNT ${i})
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/fonts.cpp @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/fonts.cpp PROPERTIES OBJECT_DEPENDS "${TQ_FONT_PATHS}")

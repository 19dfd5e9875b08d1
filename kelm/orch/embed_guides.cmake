# Writes OUT, a source file that holds the guides of DIR as text.
set(body "// Made from the guides at build time; edit the .md files instead.\n#include <string_view>\n\nnamespace kelm::orch {\n\nstd::string_view guideText(std::string_view name) {\n")
foreach(name orchestrate worker)
  file(READ "${DIR}/${name}.md" text)
  string(APPEND body "  if (name == \"${name}\") return R\"kelmguide(${text})kelmguide\";\n")
endforeach()
string(APPEND body "  return {};\n}\n\n}  // namespace kelm::orch\n")
file(WRITE "${OUT}.new" "${body}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)

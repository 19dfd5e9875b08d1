// The JSON classes' members are compiled once, in json_instances.cpp, and
// every file of the sanitizer build that takes the shared precompiled header
// only calls them: unoptimised and instrumented, each file's own copy of the
// parser, the lexer and the serializer was a large share of its compile time.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#define KELM_JSON_CLASSES_OF(X, J)                                                                            \
  X(class nlohmann::detail::serializer<J>)                                                                    \
  X(class nlohmann::detail::json_sax_dom_parser<J>)                                                           \
  X(class nlohmann::detail::json_sax_dom_callback_parser<J>)                                                  \
  X(class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<const char*>>)                  \
  X(class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<const char*>>)                 \
  X(class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)  \
  X(class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
  X(class nlohmann::detail::lexer<J, nlohmann::detail::input_stream_adapter>)                                 \
  X(class nlohmann::detail::parser<J, nlohmann::detail::input_stream_adapter>)

#define KELM_JSON_CLASSES(X)                          \
  X(class nlohmann::basic_json<>)                     \
  X(class nlohmann::basic_json<nlohmann::ordered_map>) \
  KELM_JSON_CLASSES_OF(X, nlohmann::json)             \
  KELM_JSON_CLASSES_OF(X, nlohmann::ordered_json)

#define KELM_JSON_EXTERN(...) extern template __VA_ARGS__;
KELM_JSON_CLASSES(KELM_JSON_EXTERN)
#undef KELM_JSON_EXTERN

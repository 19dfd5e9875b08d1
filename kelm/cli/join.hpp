#pragma once
// The join link of a share, its QR code, the join screen and `kelm url`.

#include <optional>
#include <string>
#include <vector>

#include "kelm/cli/words.hpp"
#include "kelm/state/state.hpp"

namespace kelm::cli {

// URL + "/?k=" + the token; empty without a public address.
std::string joinURL(const state::Agent& a);
// What the QR code carries: the join page of the link service with the link
// after "#", or with VARLITH_QR_DIRECT the link itself.
std::string qrText(const std::string& link);
// The QR code of text in half-block characters, one line per two module rows
// (each line ends with a newline); empty when the text cannot be encoded.
std::string qr(const std::string& text);
// The lines of qr(qrText(link)), each indented by two spaces.
std::vector<std::string> qrBlock(const std::string& link);
std::vector<std::string> guide();
// The join screen for the record, a tunnel note and the wordmark.
std::string renderJoin(const state::Agent& a, const std::string& note,
                       const std::optional<std::vector<std::string>>& logoLines);
// `kelm url`.
int printURL(const Args& args);

}  // namespace kelm::cli

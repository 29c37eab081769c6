/*
 * Reads a renderer's reply by parsing it with pugixml and walking a fixed path of element names
 * from the root element down. Each step takes the first element child whose local name (the part
 * after the first colon) matches. The text reached is trimmed. A parse failure, a missing step or
 * empty text gives none. A fault's error code must be a whole decimal int.
 */
#include "casting/soap_reply.h"

#include <pugixml.hpp>

#include <charconv>
#include <initializer_list>

#include "platform/foundation/text.h"

namespace quilm::casting {

namespace {

// "s:Envelope" gives "Envelope"; a name without a colon is returned whole.
std::string_view localName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Text and comment nodes are skipped. A later sibling with the same name is never looked at.
pugi::xml_node childByLocalName(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && localName(child) == name) return child;
    }
    return {};
}

// The element at the end of the path of local names from the document's root element down.
pugi::xml_node find(const pugi::xml_document& doc, std::initializer_list<std::string_view> path) {
    // Starting at the document node means the first name of the path must match the root element.
    pugi::xml_node node = doc;
    for (std::string_view name : path) {
        node = childByLocalName(node, name);
        if (!node) return {};
    }
    return node;
}

std::optional<std::string> textAt(std::string_view reply, std::initializer_list<std::string_view> path) {
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    pugi::xml_node node = find(doc, path);
    if (!node) return std::nullopt;
    // child_value is the text of the element's first text child; blanks and line ends around it
    // are cut.
    std::string text(foundation::trim(node.child_value(), foundation::kBlanksAndLineEnds));
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<int> soapFaultErrorCode(std::string_view reply) {
    auto text = textAt(reply, {"Envelope", "Body", "Fault", "detail", "UPnPError", "errorCode"});
    if (!text) return std::nullopt;
    int code = 0;
    // "701" gives 701. "701x" leaves text unread and gives none, and so does a value outside int's
    // range.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), code);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return code;
}

std::optional<std::string> transportStateOf(std::string_view reply) {
    return textAt(reply, {"Envelope", "Body", "GetTransportInfoResponse", "CurrentTransportState"});
}

}  // namespace quilm::casting

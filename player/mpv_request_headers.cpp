/*
 * Hands the parsed source headers to one libmpv handle: the user agent and the referrer as single
 * strings, then the header field list as a node array of strings. Each value goes in as an option
 * before initialization and as a property after it. apply trims the list by origin through
 * headerFieldsFor. applyHeaderFieldList tracks whether the handle may still hold a list, so an
 * empty list is sent only when something may need clearing. setStringList builds the node tree
 * that setNodeOptionOrProperty passes on. Failures are logged, never returned to the caller.
 */
#include "player/mpv_request_headers.h"

#include "player/expo_mpv_log.h"
#include "player/source_origin.h"

namespace quilm::player {

void MpvRequestHeaders::apply(mpv_handle* handle, Core core) {
    const bool beforeInit = core == Core::BeforeInit;
    const ParsedHttpHeaders& headers = parsed_;
    // An absent or empty user agent or referrer is not set at all, so whatever the handle already
    // holds for it stays.
    if (headers.userAgent && !headers.userAgent->empty())
        setHttpOption("user-agent", *headers.userAgent, beforeInit, handle);
    if (headers.referrer && !headers.referrer->empty()) setHttpOption("referrer", *headers.referrer, beforeInit, handle);
    // Afterwards the fields bound to the source's origin go to libmpv only while its file was
    // checked to be there. Before initialization libmpv has no file, and every load applies the
    // list anew before libmpv opens anything.
    const std::vector<std::string> fields = headerFieldsFor(headers, beforeInit || fileAtSourceOrigin_);
    applyHeaderFieldList(handle, fields, beforeInit);
    // The log gets only the field names, joined with commas, and the cookie length, never the
    // field values.
    std::string names;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) names += ",";
        names += fieldName(fields[i]);
    }
    // The user agent is cut to 72 characters and the referrer goes through urlForLog before either
    // is logged.
    EXPO_MPV_LOG(Debug, std::string("HTTP apply beforeInit=") + (beforeInit ? "true" : "false") +
                            " ua=" + (headers.userAgent ? headers.userAgent->substr(0, 72) : "nil") +
                            " referrer=" + (headers.referrer ? urlForLog(*headers.referrer) : "nil") + " fieldNames=[" +
                            names + "] fieldCount=" + std::to_string(fields.size()) +
                            " cookieLen=" + std::to_string(cookieLength(fields)));
}

void MpvRequestHeaders::setHttpOption(const std::string& name, const std::string& value, bool beforeInit,
                                      mpv_handle* handle) {
    if (containsLineBreak(value)) return;  // parseHttpHeaders never yields one; kept as the last guard
    // A negative result is a libmpv error code; it is only logged, and apply goes on with the next
    // value.
    int r = beforeInit ? client_->setOptionString(handle, name.c_str(), value.c_str())
                       : client_->setPropertyString(handle, name.c_str(), value.c_str());
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: http " + std::string(beforeInit ? "option" : "property") + " '" + name +
                                "' failed: " + std::string(client_->errorString(r)));
}

void MpvRequestHeaders::applyHeaderFieldList(mpv_handle* handle, const std::vector<std::string>& fields, bool beforeInit) {
    if (fields.empty() && !headerFieldsMayBeSet_) return;  // nothing to clear
    if (!fields.empty()) headerFieldsMayBeSet_ = true;     // also when the set fails: it may hold an older list
    int r = setStringList(handle, "http-header-fields", fields, beforeInit);
    // Only a clear that succeeded resets the flag; after a failed clear it stays true, so the next
    // empty apply tries again.
    if (fields.empty() && r >= 0) headerFieldsMayBeSet_ = false;
    if (r < 0) {
        EXPO_MPV_LOG(Error, "ERROR: http-header-fields string-list set failed: " + std::string(client_->errorString(r)) +
                                " count=" + std::to_string(fields.size()));
    }
}

int MpvRequestHeaders::setStringList(mpv_handle* handle, const std::string& name, const std::vector<std::string>& list,
                                     bool beforeInit) {
    if (list.empty()) {
        // Before initialization there is nothing to clear, since a new core starts without header
        // fields (newCore), so no option is set.
        if (beforeInit) return 0;
        return client_->setPropertyString(handle, name.c_str(), "");
    }
    // A field with a line break is dropped on its own here, so it does not fail the whole list.
    // The copies also own the bytes that the nodes point into, so they must live until the set
    // returns.
    std::vector<std::string> copies;
    copies.reserve(list.size());
    for (const auto& s : list) {
        if (containsLineBreak(s)) continue;
        copies.push_back(s);
    }
    std::vector<mpv_node> nodes(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
        nodes[i].format = MPV_FORMAT_STRING;
        // The nodes borrow the copies' buffers; neither vector may change size after this loop.
        nodes[i].u.string = copies[i].data();
    }
    mpv_node_list nodeList{};
    nodeList.num = static_cast<int>(nodes.size());
    nodeList.values = nodes.data();
    nodeList.keys = nullptr;
    // The top node is an array without keys, which libmpv reads as a string list; every node here
    // lives only for this call.
    mpv_node node{};
    node.format = MPV_FORMAT_NODE_ARRAY;
    node.u.list = &nodeList;
    return setNodeOptionOrProperty(handle, name, &node, beforeInit);
}

int MpvRequestHeaders::setNodeOptionOrProperty(mpv_handle* handle, const std::string& name, mpv_node* node,
                                               bool beforeInit) {
    return beforeInit ? client_->setOption(handle, name.c_str(), MPV_FORMAT_NODE, node)
                      : client_->setProperty(handle, name.c_str(), MPV_FORMAT_NODE, node);
}

}  // namespace quilm::player

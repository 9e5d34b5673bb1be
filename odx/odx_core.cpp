// ODX_ module state, start and end, the XPath query and small helpers of all readers.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/pdx.h"

xmlDocPtr ODX__pstOdxFile = nullptr;
char ODX__acEcuMemRef[ODX_REF_SIZE] = {};
char ODX__acSessionSnref[ODX_REF_SIZE] = {};
uint8_t ODX__u8AlfidEraseMemory = 0x44;
uint8_t ODX__u8AlfidRequestDownload = 0x44;
uint8_t ODX__u8AlfidCheckMemory = 0x04;
ODX__tenEcuMemSpecVersion ODX__enEcuMemSpecVersion = ODX_MEMSPEC_UNKNOWN;
ODX_tenVW80126Version ODX__enVW80126Version = ODX_VW80126_BELOW_2;
ODX_tstSA2KeyParam* ODX__pstSA2Key = nullptr;
char ODX__acOdxFilePath[ODX_PATH_SIZE] = {};
bool ODX__boFileIsODXF = false;
ODX__tsEcuVer* ODX__psBlockVersion = nullptr;
ODX_tstSettings ODX__stSettings;
ODX_tenKeyType ODX__enKeyType = ODX_KEY_UNKNOWN;
bool ODX__boValueRefused = false;
bool ODX__boLayerFallbackTold = false;

// Copies the settings and then calls PDX__vForgetRootPath, so the PDX side does not keep a root
// path that was found under the old settings.
void ODX_vSetSettings(const ODX_tstSettings& settings) {
    ODX__stSettings = settings;
    PDX__vForgetRootPath();
}

namespace {

// Frees the flash command list and the SA2 key, closes the document and puts each listed global
// back to the value it is defined with above. ODX__stSettings and ODX__enKeyType are left as they
// are. The defaults here must stay equal to the initialisers above.
void vResetState() {
    ODX__vFreeFlashCmdList();
    ODX__vFreeSA2Key();
    ODX__vCloseODXDocument(ODX__pstOdxFile);
    // Cleared after closing so that later queries see no document instead of a freed one.
    ODX__pstOdxFile = nullptr;
    ODX__acEcuMemRef[0] = '\0';
    ODX__acSessionSnref[0] = '\0';
    ODX__u8AlfidEraseMemory = 0x44;
    ODX__u8AlfidRequestDownload = 0x44;
    ODX__u8AlfidCheckMemory = 0x04;
    ODX__enEcuMemSpecVersion = ODX_MEMSPEC_UNKNOWN;
    ODX__enVW80126Version = ODX_VW80126_BELOW_2;
    ODX__acOdxFilePath[0] = '\0';
    ODX__boFileIsODXF = false;
    ODX__psBlockVersion = nullptr;
    ODX__boValueRefused = false;
    ODX__boLayerFallbackTold = false;
}

}  // namespace

namespace {

// While a document is parsed: how many more of libxml2's errors are logged (negative: no
// bound), and how many were left out.
thread_local int xmlErrorsToLog = -1;
thread_local unsigned xmlErrorsLeftOut = 0;

}  // namespace

// Sets a new bound for logged libxml2 errors and returns how many were left out since the last
// call, restarting that count. For example, with a bound of 5 and 8 errors during a parse, 5 are
// logged; a later call with -1 returns 3 and removes the bound.
unsigned ODX__uBoundXmlErrors(int count) {
    const unsigned leftOut = xmlErrorsLeftOut;
    xmlErrorsToLog = count;
    xmlErrorsLeftOut = 0;
    return leftOut;
}

// Parser and XPath errors of libxml2 go to the log instead of standard error.
void ODX__vXmlError(void*, xmlErrorPtr error) {
    // Errors without a message are neither logged nor counted.
    if (error == nullptr || error->message == nullptr) return;
    // The bound is used up: the error is only counted, so a later ODX__uBoundXmlErrors call can
    // report it.
    if (xmlErrorsToLog == 0) {
        ++xmlErrorsLeftOut;
        return;
    }
    // A negative bound is never decremented, so it stays unbounded.
    if (xmlErrorsToLog > 0) --xmlErrorsToLog;
    // Trailing CR and LF are stripped so that each error becomes one log line.
    std::string message(error->message);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (error->file != nullptr) {
        LOG_vError("ODX: XML %s:%d: %s", error->file, error->line, message.c_str());
    } else {
        LOG_vError("ODX: XML: %s", message.c_str());
    }
}

// Resets the module state and routes libxml2's structured errors to ODX__vXmlError before any
// document is parsed.
void ODX_vInit() {
    vResetState();
    xmlSetStructuredErrorFunc(nullptr, ODX__vXmlError);
    // Checks the run-time library against the version this program was compiled with.
    LIBXML_TEST_VERSION
}

void ODX_vDeinit() {
    vResetState();
    // Runs after vResetState has freed the document, because freeing it still needs the parser
    // library.
    xmlCleanupParser();
}

// Evaluates one XPath expression in a context that is freed at once. The caller owns the returned
// object and frees it with xmlXPathFreeObject. Returns null, logged, when the document is null,
// the context cannot be made or evaluation fails.
xmlXPathObjectPtr ODX__pstExecuteXPathExpression(xmlDocPtr doc, const char* expression) {
    if (doc == nullptr) {
        LOG_vError("ODX: XML Doc is empty");
        return nullptr;
    }
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    if (ctx == nullptr) {
        LOG_vError("ODX: unable to create new XPath context");
        return nullptr;
    }
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), ctx);
    if (result == nullptr) LOG_vError("ODX: Error executing expression: \"%s\"", expression);
    xmlXPathFreeContext(ctx);
    return result;
}

// Case-sensitive search for "odx-f" anywhere in the path, directory names included.
bool ODX__boFindODXF_inFilename(const char* path) { return std::strstr(path, "odx-f") != nullptr; }

// Returns the first element child whose name matches exactly. Text and comment nodes are skipped,
// and a null node gives null.
xmlNodePtr ODX_getXmlChild(xmlNodePtr node, const char* name) {
    if (node == nullptr) return nullptr;
    for (xmlNodePtr child = xmlFirstElementChild(node); child != nullptr; child = xmlNextElementSibling(child)) {
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) return child;
    }
    return nullptr;
}

ODX__Query::~ODX__Query() { vFree(); }

// Can be called more than once; the pointer is cleared so the destructor does not free the object
// twice.
void ODX__Query::vFree() {
    if (obj_ != nullptr) xmlXPathFreeObject(obj_);
    obj_ = nullptr;
}

bool ODX__Query::boRun(xmlDocPtr doc, const char* fmt, ...) {
    // The earlier result is freed first, so a failed run leaves the query with no result.
    vFree();
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(expr_, sizeof expr_, fmt, ap);
    va_end(ap);
    // n equal to the buffer size already means the last character was cut off. Only a fitting
    // expression is evaluated.
    if (n < 0 || static_cast<size_t>(n) >= sizeof expr_) {
        LOG_vError("ODX: Expression too long (%d characters): %.120s", n, expr_);
        expr_[0] = '\0';
        return false;
    }
    obj_ = ODX__pstExecuteXPathExpression(doc, expr_);
    return obj_ != nullptr;
}

int ODX__Query::iCount() const {
    // No result, or a result that is not a node set, counts as 0 nodes.
    if (obj_ == nullptr || obj_->nodesetval == nullptr) return 0;
    return obj_->nodesetval->nodeNr;
}

xmlNodePtr ODX__Query::pstNodeAt(int i) const { return i >= 0 && i < iCount() ? obj_->nodesetval->nodeTab[i] : nullptr; }

// Gives the content of the node's first child, which is the value for an attribute or a text-only
// element. Returns null for an out-of-range index, a namespace node or a node without children.
const char* ODX__Query::pcTextAt(int i) const {
    if (i < 0 || i >= iCount()) return nullptr;
    const xmlNodePtr node = obj_->nodesetval->nodeTab[i];
    if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->children == nullptr) return nullptr;
    return reinterpret_cast<const char*>(node->children->content);
}

// The text must fit together with its terminator. With size 8, "ABCDEFG" (7 characters) is copied,
// while "ABCDEFGH" is refused and dst is left unchanged.
bool ODX__boCopyText(char* dst, size_t size, const char* src, const char* what) {
    const size_t len = std::strlen(src);
    if (len >= size) {
        LOG_vError("ODX: %s too long (%d characters, at most %d): %.60s", what, static_cast<int>(len),
                   static_cast<int>(size - 1), src);
        return false;
    }
    std::memcpy(dst, src, len + 1);
    return true;
}

// Counts only hex digits and ignores spaces or other characters, then halves the count. For "0A 1B
// C" that is 5 digits, giving 2 bytes; an odd digit left over is dropped.
uint32_t ODX__u32HexByteCount(const char* text) {
    uint32_t digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isxdigit(static_cast<unsigned char>(*p))) ++digits;
    }
    return digits / 2;
}

// ODX_ module state, start and end, the XPath query and small helpers of all readers.
#include <sys/stat.h>
#include <libxml/entities.h>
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
#include <unordered_map>

#include "logging/cnv.h"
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

void ODX_vSetSettings(const ODX_tstSettings& settings) {
    ODX__stSettings = settings;
    PDX__vResetForTest();
}

namespace {

void vResetState() {
    ODX__vFreeFlashCmdList();
    ODX__vFreeSA2Key();
    if (ODX__pstOdxFile != nullptr) xmlFreeDoc(ODX__pstOdxFile);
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
}

// Parser and XPath errors of libxml2 go to the log instead of standard error.
void vXmlError(void*, xmlErrorPtr error) {
    if (error == nullptr || error->message == nullptr) return;
    std::string message(error->message);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (error->file != nullptr) {
        LOG_vError("ODX: XML %s:%d: %s", error->file, error->line, message.c_str());
    } else {
        LOG_vError("ODX: XML: %s", message.c_str());
    }
}

}  // namespace

void ODX_vInit() {
    vResetState();
    xmlSetStructuredErrorFunc(nullptr, vXmlError);
    // Checks the run-time library against the version this program was compiled with.
    LIBXML_TEST_VERSION
}

void ODX_vDeinit() {
    vResetState();
    xmlCleanupParser();
}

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

namespace {

// Bound of what entity references may expand to while a document is parsed: its own size
// times this factor, at least ODX_ENTITY_FLOOR bytes. Real documents use entities for single
// characters, if at all; nested entities can otherwise multiply a few hundred bytes into
// gigabytes (attribute values are always expanded).
constexpr uint64_t ODX_ENTITY_FACTOR = 10;
constexpr uint64_t ODX_ENTITY_FLOOR = 1 << 20;

struct EntityBudget {
    getEntitySAXFunc original = nullptr;
    uint64_t used = 0;
    uint64_t limit = 0;
    bool exceeded = false;
};

// Looks an entity up for the parser and counts what its expansion costs; once the budget is
// spent, every further entity is unknown, so the parse ends quickly with an error.
xmlEntityPtr pstCountedEntity(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* budget = static_cast<EntityBudget*>(ctxt->_private);
    if (budget->exceeded) return nullptr;
    xmlEntityPtr ent = budget->original ? budget->original(ctx, name) : nullptr;
    if (ent != nullptr) budget->used += static_cast<uint64_t>(ent->length) + 1;
    if (budget->used > budget->limit) {
        budget->exceeded = true;
        xmlStopParser(ctxt);
        return nullptr;
    }
    return ent;
}

// What reading the text of the tree would cost: entity references that the parser kept as
// nodes (in element content) are expanded only when their text is read, by any reader of the
// text (xmlNodeGetContent, XPath string values), so nested references can still multiply a
// few hundred bytes into gigabytes after a parse that stayed within its budget. Each
// entity's expanded size is computed once; the sum over every reference in the document is
// compared with the same budget.
class ExpansionMeter {
public:
    explicit ExpansionMeter(uint64_t limit) : limit_(limit) {}

    // True when every reference of the document together stays within the limit.
    bool boWithinLimit(xmlDocPtr doc) {
        uint64_t total = 0;
        for (xmlNodePtr n = doc->children; n != nullptr && total <= limit_; n = n->next)
            total = sum(total, u64Expanded(n, false));
        return total <= limit_;
    }

private:
    uint64_t sum(uint64_t a, uint64_t b) const { return a > limit_ || b > limit_ ? limit_ + 1 : a + b; }

    // Bytes the references at and below this node expand to; with withText, the node's own
    // text counts too (inside an entity, every copy repeats it; in the document, its text is
    // already bounded by the document's size).
    uint64_t u64Expanded(xmlNodePtr node, bool withText) {
        switch (node->type) {
            case XML_ENTITY_REF_NODE:
                return u64Entity(reinterpret_cast<xmlEntityPtr>(node->children));
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                return withText && node->content ? std::strlen(reinterpret_cast<const char*>(node->content)) : 0;
            case XML_ELEMENT_NODE: {
                uint64_t total = 0;
                for (xmlNodePtr c = node->children; c != nullptr && total <= limit_; c = c->next)
                    total = sum(total, u64Expanded(c, withText));
                return total;
            }
            default:
                return 0;
        }
    }

    // Size of an entity's text with every nested reference expanded, computed once.
    uint64_t u64Entity(xmlEntityPtr ent) {
        if (ent == nullptr || ent->type != XML_ENTITY_DECL) return 0;
        const auto known = sizes_.find(ent);
        if (known != sizes_.end()) return known->second;
        sizes_[ent] = limit_ + 1;  // a reference back to itself is never affordable
        uint64_t total = ent->children == nullptr ? static_cast<uint64_t>(ent->length) : 0;
        for (xmlNodePtr c = ent->children; c != nullptr && total <= limit_; c = c->next)
            total = sum(total, u64Expanded(c, true));
        sizes_[ent] = total;
        return total;
    }

    uint64_t limit_;
    std::unordered_map<xmlEntityPtr, uint64_t> sizes_;
};

bool boDeclaresEntities(xmlDocPtr doc) {
    return (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) ||
           (doc->extSubset != nullptr && doc->extSubset->entities != nullptr);
}

}  // namespace

xmlDocPtr ODX__pstOpenODXDocument(const char* path) {
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, vXmlError);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return nullptr;
    struct stat st;
    const uint64_t size = ::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    EntityBudget budget;
    budget.limit = size * ODX_ENTITY_FACTOR > ODX_ENTITY_FLOOR ? size * ODX_ENTITY_FACTOR : ODX_ENTITY_FLOOR;
    budget.original = ctxt->sax->getEntity;
    ctxt->sax->getEntity = pstCountedEntity;
    ctxt->_private = &budget;
    xmlDocPtr doc = xmlCtxtReadFile(ctxt, path, nullptr, XML_PARSE_HUGE);
    // Entity references kept in element content are expanded when their text is read.
    if (doc != nullptr && !budget.exceeded && boDeclaresEntities(doc) && !ExpansionMeter(budget.limit).boWithinLimit(doc))
        budget.exceeded = true;
    if (budget.exceeded) {
        LOG_vError("ODX: %s refused: its entities expand to more than %llu bytes", path,
                   static_cast<unsigned long long>(budget.limit));
        if (doc != nullptr) xmlFreeDoc(doc);
        doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return doc;
}

bool ODX__boFindODXF_inFilename(const char* path) { return std::strstr(path, "odx-f") != nullptr; }

xmlNodePtr ODX_getXmlChild(xmlNodePtr node, const char* name) {
    if (node == nullptr) return nullptr;
    for (xmlNodePtr child = xmlFirstElementChild(node); child != nullptr; child = xmlNextElementSibling(child)) {
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) return child;
    }
    return nullptr;
}

ODX__Query::~ODX__Query() { vFree(); }

void ODX__Query::vFree() {
    if (obj_ != nullptr) xmlXPathFreeObject(obj_);
    obj_ = nullptr;
}

bool ODX__Query::boRun(xmlDocPtr doc, const char* fmt, ...) {
    vFree();
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(expr_, sizeof expr_, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof expr_) {
        LOG_vError("ODX: Expression too long (%d characters): %.120s", n, expr_);
        expr_[0] = '\0';
        return false;
    }
    obj_ = ODX__pstExecuteXPathExpression(doc, expr_);
    return obj_ != nullptr;
}

int ODX__Query::iCount() const {
    if (obj_ == nullptr || obj_->nodesetval == nullptr) return 0;
    return obj_->nodesetval->nodeNr;
}

xmlNodePtr ODX__Query::pstFirstNode() const { return iCount() > 0 ? obj_->nodesetval->nodeTab[0] : nullptr; }

const char* ODX__Query::pcTextAt(int i) const {
    if (i < 0 || i >= iCount()) return nullptr;
    const xmlNodePtr node = obj_->nodesetval->nodeTab[i];
    if (node == nullptr || node->type == XML_NAMESPACE_DECL || node->children == nullptr) return nullptr;
    return reinterpret_cast<const char*>(node->children->content);
}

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

uint32_t ODX__u32HexByteCount(const char* text) {
    uint32_t digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isxdigit(static_cast<unsigned char>(*p))) ++digits;
    }
    return digits / 2;
}

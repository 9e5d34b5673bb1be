// Opening an ODX document: libxml2's parse, with bounds on what entities may expand to, and
// the inline data of FLASHDATA elements decoded while the document is parsed.
#include <sys/stat.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "logging/log.h"
#include "odx/odx_internal.h"
#include "odx/odx_values.h"

namespace {

// Bound of what entity references may expand to while a document is parsed: its own size
// times this factor, at least ODX_ENTITY_FLOOR bytes. Real documents use entities for single
// characters, if at all; nested entities can otherwise multiply a few hundred bytes into
// gigabytes (attribute values are always expanded).
constexpr uint64_t ODX_ENTITY_FACTOR = 10;
constexpr uint64_t ODX_ENTITY_FLOOR = 1 << 20;
// Errors of one document's parse that are logged.
constexpr int ODX_XML_ERRORS_LOGGED = 10;

struct EntityBudget {
    getEntitySAXFunc original = nullptr;
    uint64_t used = 0;
    uint64_t limit = 0;
    bool exceeded = false;
};

class DataTexts;

// What the parser's hooks keep while one document is parsed (the context's _private).
struct ParseState {
    EntityBudget budget;
    std::unique_ptr<DataTexts> texts;
};

// Looks an entity up for the parser and counts what its expansion costs; once the budget is
// spent, every further entity is unknown, so the parse ends quickly with an error.
xmlEntityPtr pstCountedEntity(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    EntityBudget* budget = &static_cast<ParseState*>(ctxt->_private)->budget;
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


bool boIsHexDigit(char c) {
    const char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}

// A DATA element's text decoded so far.
struct DecodedText {
    uint8_t* bytes = nullptr;  // malloc'ed, capacity bytes
    size_t n = 0;
    size_t capacity = 0;
    char pending = 0;   // a digit whose partner is still to come, or 0
    bool kept = false;  // the text went into the tree instead
    std::string lead;   // white space before the digits (a writer's indentation)
    std::string trail;  // white space after them; only more of it may follow
};

// Inline data (the text of FLASHDATA/DATA) decoded while the document is parsed. libxml2 hands
// element text over in small pieces while they are still in the cache; a plain run of hex
// digits is decoded from them straight into bytes, so a block of N bytes is held as N bytes
// instead of a text node of 2N characters that would be read once more to be decoded.
// Anything else in the text (white space, another character, a CDATA section) puts the digits
// so far back into the tree as text and leaves the rest to the parser: such a document reads
// exactly as parsed, and the decoder finds in it what it always found.
class DataTexts {
public:
    DataTexts() = default;
    DataTexts(const DataTexts&) = delete;
    DataTexts& operator=(const DataTexts&) = delete;
    ~DataTexts() {
        for (auto& entry : texts_) std::free(entry.second.bytes);
    }

    // Hooks the text callbacks of a parser context whose _private is a ParseState.
    static void vHook(xmlSAXHandler* sax) {
        if (sax->characters != xmlSAX2Characters) return;
        // White space goes through the same callback as other text while blanks are kept; both
        // are hooked alike, so that the parser still takes them for one.
        if (sax->ignorableWhitespace == sax->characters) sax->ignorableWhitespace = vCharacters;
        sax->characters = vCharacters;
        if (sax->cdataBlock == xmlSAX2CDataBlock) sax->cdataBlock = vCdata;
    }

    DecodedText* pstFind(xmlNodePtr data) {
        const auto found = texts_.find(data);
        return found == texts_.end() || found->second.kept ? nullptr : &found->second;
    }
    void vForget(xmlNodePtr data) { texts_.erase(data); }

private:
    static DataTexts& of(xmlParserCtxtPtr ctxt) {
        auto* state = static_cast<ParseState*>(ctxt->_private);
        if (!state->texts) state->texts.reset(new DataTexts);
        return *state->texts;
    }

    static bool boIsData(xmlNodePtr node) {
        return node != nullptr && node->type == XML_ELEMENT_NODE &&
               std::strcmp(reinterpret_cast<const char*>(node->name), "DATA") == 0 && node->parent != nullptr &&
               node->parent->type == XML_ELEMENT_NODE &&
               std::strcmp(reinterpret_cast<const char*>(node->parent->name), "FLASHDATA") == 0;
    }

    static void vCharacters(void* ctx, const xmlChar* ch, int len) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        xmlNodePtr node = ctxt->node;
        if (len <= 0 || !boIsData(node)) return xmlSAX2Characters(ctx, ch, len);
        auto& texts = of(ctxt).texts_;
        auto found = texts.find(node);
        if (found == texts.end()) {
            // Only text that starts the element is decoded; text after other content stays text.
            if (node->children != nullptr) return xmlSAX2Characters(ctx, ch, len);
            found = texts.emplace(node, DecodedText()).first;
        }
        DecodedText& text = found->second;
        if (text.kept) return xmlSAX2Characters(ctx, ch, len);
        const char* piece = reinterpret_cast<const char*>(ch);
        const size_t size = static_cast<size_t>(len);
        size_t i = 0;
        // White space around the digits is taken aside; anything after the trailing white
        // space, or inside the digits, makes the text go into the tree as it stood.
        if (text.n == 0 && text.pending == 0 && text.trail.empty()) {
            while (i < size && ODX_boIsSpace(static_cast<unsigned char>(piece[i]))) text.lead += piece[i++];
        }
        if (text.trail.empty() && i < size) {
            const long used = lTake(ctxt, text, piece + i, size - i);
            if (used < 0) return;
            i += static_cast<size_t>(used);
        }
        size_t j = i;
        while (j < size && ODX_boIsSpace(static_cast<unsigned char>(piece[j]))) ++j;
        if (j == size) {
            if (text.n > 0 || text.pending != 0 || !text.trail.empty()) text.trail.append(piece + i, size - i);
            else text.lead.append(piece + i, size - i);
            return;
        }
        vKeep(ctxt, text);
        xmlSAX2Characters(ctx, ch + i, len - static_cast<int>(i));
    }

    static void vCdata(void* ctx, const xmlChar* value, int len) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        if (boIsData(ctxt->node)) {
            auto& texts = of(ctxt).texts_;
            const auto found = texts.find(ctxt->node);
            if (found != texts.end() && !found->second.kept) vKeep(ctxt, found->second);
        }
        xmlSAX2CDataBlock(ctx, value, len);
    }

    // Decodes the leading hex digits of a piece of text; returns the characters used, or -1
    // when memory ran out (the parse is then stopped).
    static long lTake(xmlParserCtxtPtr ctxt, DecodedText& text, const char* ch, size_t len) {
        const size_t need = text.n + len / 2 + 1;
        if (need > text.capacity) {
            size_t capacity = text.capacity < 256 ? 256 : text.capacity;
            while (capacity < need) capacity *= 2;
            auto* grown = static_cast<uint8_t*>(std::realloc(text.bytes, capacity));
            if (grown == nullptr) {
                LOG_vError("ODX: Out of memory for %llu bytes of inline data",
                           static_cast<unsigned long long>(capacity));
                xmlStopParser(ctxt);
                return -1;
            }
            text.bytes = grown;
            text.capacity = capacity;
        }
        size_t i = 0;
        if (text.pending != 0) {
            const char two[2] = {text.pending, ch[0]};
            if (ODX_szDecodeHexPairs(two, 2, text.bytes + text.n) == 0) return 0;
            ++text.n;
            text.pending = 0;
            i = 1;
        }
        const size_t pairs = ODX_szDecodeHexPairs(ch + i, len - i, text.bytes + text.n);
        text.n += pairs;
        i += 2 * pairs;
        if (i + 1 == len && boIsHexDigit(ch[i])) text.pending = ch[i++];
        return static_cast<long>(i);
    }

    // Puts the digits decoded so far back into the tree as text (upper case: the text is
    // only ever decoded); the element's text is parsed as usual from here on.
    static void vKeep(xmlParserCtxtPtr ctxt, DecodedText& text) {
        static const char digits[] = "0123456789ABCDEF";
        std::string hex = text.lead;
        hex.reserve(text.lead.size() + 2 * text.n + 1 + text.trail.size());
        for (size_t k = 0; k < text.n; ++k) {
            hex += digits[text.bytes[k] >> 4];
            hex += digits[text.bytes[k] & 15];
        }
        if (text.pending != 0) hex += text.pending;
        hex += text.trail;
        std::free(text.bytes);
        text = DecodedText();
        text.kept = true;
        if (!hex.empty()) xmlSAX2Characters(ctxt, reinterpret_cast<const xmlChar*>(hex.data()), static_cast<int>(hex.size()));
    }

    std::unordered_map<xmlNodePtr, DecodedText> texts_;
};

DataTexts* pstTextsOf(xmlDocPtr doc) { return doc != nullptr ? static_cast<DataTexts*>(doc->_private) : nullptr; }

}  // namespace

xmlDocPtr ODX__pstOpenODXDocument(const char* path) {
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, ODX__vXmlError);
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return nullptr;
    struct stat st;
    const uint64_t size = ::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ParseState state;
    EntityBudget& budget = state.budget;
    budget.limit = size * ODX_ENTITY_FACTOR > ODX_ENTITY_FLOOR ? size * ODX_ENTITY_FACTOR : ODX_ENTITY_FLOOR;
    budget.original = ctxt->sax->getEntity;
    ctxt->sax->getEntity = pstCountedEntity;
    DataTexts::vHook(ctxt->sax);
    ctxt->_private = &state;
    // A document that is not XML at all can give an error for every character; the first
    // ones tell what is wrong, the rest would only flood the log.
    ODX__uBoundXmlErrors(ODX_XML_ERRORS_LOGGED);
    xmlDocPtr doc = xmlCtxtReadFile(ctxt, path, nullptr, XML_PARSE_HUGE);
    const unsigned leftOut = ODX__uBoundXmlErrors(-1);
    if (leftOut > 0) LOG_vError("ODX: XML %s: %u more errors not logged", path, leftOut);
    // Entity references kept in element content are expanded when their text is read.
    if (doc != nullptr && !budget.exceeded && boDeclaresEntities(doc) && !ExpansionMeter(budget.limit).boWithinLimit(doc))
        budget.exceeded = true;
    if (budget.exceeded) {
        LOG_vError("ODX: %s refused: its entities expand to more than %llu bytes", path,
                   static_cast<unsigned long long>(budget.limit));
        if (doc != nullptr) xmlFreeDoc(doc);
        doc = nullptr;
    }
    // The decoded data lives as long as the document.
    if (doc != nullptr) doc->_private = state.texts.release();
    xmlFreeParserCtxt(ctxt);
    return doc;
}

void ODX__vCloseODXDocument(xmlDocPtr doc) {
    if (doc == nullptr) return;
    delete pstTextsOf(doc);
    doc->_private = nullptr;
    xmlFreeDoc(doc);
}

const uint8_t* ODX__pu8DecodedData(xmlNodePtr data, size_t* digits, size_t* lead) {
    DataTexts* texts = data != nullptr ? pstTextsOf(data->doc) : nullptr;
    DecodedText* text = texts != nullptr ? texts->pstFind(data) : nullptr;
    if (text == nullptr) return nullptr;
    *digits = 2 * text->n + (text->pending != 0 ? 1 : 0);
    *lead = text->lead.size();
    return text->bytes != nullptr ? text->bytes : reinterpret_cast<const uint8_t*>("");
}

uint8_t* ODX__pu8TakeDecodedData(xmlNodePtr data, size_t size) {
    DataTexts* texts = data != nullptr ? pstTextsOf(data->doc) : nullptr;
    DecodedText* text = texts != nullptr ? texts->pstFind(data) : nullptr;
    if (text == nullptr) return nullptr;
    uint8_t* bytes = text->bytes;
    text->bytes = nullptr;
    texts->vForget(data);
    // malloc(0) may return nullptr: keep one byte so the buffer always exists.
    void* fitted = std::realloc(bytes, size > 0 ? size : 1);
    return static_cast<uint8_t*>(fitted != nullptr ? fitted : bytes);
}

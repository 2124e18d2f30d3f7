// validate.cpp - a job's body checked whole before it is journaled: explicit
// field lists, types, the library's own checks with the limits its commands
// apply, and for a receipt the arithmetic the printer will do (each line's
// gross, discounts, the total, payments and change), in exact decimals.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <set>

#include "decimal.h"
#include "df_lib.h"
#include "plan.h"
#include "service.h"

namespace dfserve {

namespace {

class Checker {
public:
    Checker(std::vector<FieldError> &errs, const TextEncoding &encoding) : errs_(errs), encoding_(encoding) {}
    void error(const std::string &field, const std::string &reason) { errs_.push_back({field, reason}); }
    size_t count() const { return errs_.size(); }
    const TextEncoding &encoding() const { return encoding_; }

private:
    std::vector<FieldError> &errs_;
    const TextEncoding &encoding_;
};

// Builds "lines/1/price" from "lines/1" and "price". A field of the body itself has an empty path
// and gets no leading slash, so "total" stays "total".
std::string at(const std::string &path, const std::string &name) { return path.empty() ? name : path + "/" + name; }

// A field of the body, its path spelled out only when an error names it
// (most bodies are good, and a line's paths are longer than a short text).
class Field {
public:
    // Not explicit on purpose of use: a complete path such as "footer/0" converts to a Field by
    // itself, with name left null, and text() then gives the path unchanged.
    Field(const std::string &path, const char *name = nullptr) : path_(path), name_(name) {}
    std::string text() const { return name_ ? at(path_, name_) : path_; }

private:
    // Held by reference to spare a copy, so the path must outlive the Field. The uses here pass a
    // Field straight into a check or keep it next to the path it refers to.
    const std::string &path_;
    const char *name_;
};
const std::string kTop;  // the path of the body's own fields

// A name the body gives, as a part of a field's path: '~' as "~0" and '/' as
// "~1" (RFC 6901), so that "/" + the path stays the JSON pointer to it.
std::string nameOf(const std::string &key) {
    std::string out;
    // The key "a/b~c" becomes "a~1b~0c". It is done one character at a time, so the '~' of a "~1"
    // just written is not escaped again.
    for (char ch : key) out += ch == '~' ? "~0" : ch == '/' ? "~1" : std::string(1, ch);
    return out;
}

// Also finds a NUL inside the text. The library's checks get c_str() and would see only what
// stands before the NUL, so this test has to come before them.
bool hasControl(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// An object whose fields are all among `allowed`; every other one is named.
// A missing body (null) is the empty object. found, when given, gets each
// allowed field's value in the order of `allowed` (nullptr when it is
// missing or null), from the one walk over the members the check makes.
bool objectOf(const Json &j, const std::string &path, std::initializer_list<const char *> allowed, Checker &c,
              const Json **found = nullptr) {
    // Cleared before any return, so a caller may read the whole array even when the body is null.
    // The array must have room for as many pointers as there are names in the list.
    if (found) std::fill(found, found + allowed.size(), nullptr);
    // Only the body itself may be null. A null nested object, such as a null line, has a path and
    // falls through to "not an object".
    if (j.is_null() && path.empty()) return true;
    if (!j.is_object()) {
        c.error(path.empty() ? "body" : path, "not an object");
        return false;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &key = it.key();
        size_t k = 0;
        for (const char *a : allowed) {
            if (key == a) break;
            ++k;
        }
        // An unknown name is an error even when its value is null, while an allowed name with null
        // counts as missing. The pointers kept in found lead into j and last only as long as it
        // does.
        if (k == allowed.size())
            c.error(at(path, nameOf(key)), "unknown field");
        else if (found && !it->is_null())
            found[k] = &*it;
    }
    // True says only that j can be read as an object. Unknown fields may have been reported, and
    // the caller goes on so that the errors of the other fields are found too; whether all was
    // good is told by the error count.
    return true;
}

// Gives nullptr for a missing member, for a null one and for an obj that is not an object. The
// last case matters for a null body, which objectOf() accepts: its required fields are then
// reported as "required".
const Json *member(const Json &obj, const char *name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// A text field, m its value as member() finds it; nullptr when missing (an
// error when required) or not a text.
const std::string *textOf(const Json *m, const char *name, const std::string &path, bool required, Checker &c) {
    // An optional field that is missing gives nullptr without an error, so nullptr alone does not
    // mean the body is bad.
    if (!m) {
        if (required) c.error(at(path, name), "required");
        return nullptr;
    }
    if (!m->is_string()) {
        c.error(at(path, name), "not a text");
        return nullptr;
    }
    // Points at the text inside the body, not at a copy, so it is good only while the body lives
    // and stays unchanged.
    return &m->get_ref<const std::string &>();
}

const std::string *textOf(const Json &obj, const char *name, const std::string &path, bool required, Checker &c) {
    return textOf(member(obj, name), name, path, required, c);
}

bool isAscii(const std::string &s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

// A printable text of at most `max` characters of the printer's code page
// (DfCheckStringParam on the text as the printer gets it). `printed`, when
// asked for, gets that text when it is not `s` itself (a text of ASCII alone
// is the same in every page, and most are). A character the page lacks is
// refused when the printer is set so, else it counts as what it is
// transliterated to.
bool plainText(const std::string &s, const Field &field, size_t max, bool allowEmpty, Checker &c,
               std::string *printed = nullptr) {
    if (hasControl(s)) {
        c.error(field.text(), "holds a control character");
        return false;
    }
    if (!allowEmpty && s.empty()) {
        c.error(field.text(), "empty");
        return false;
    }
    if (isAscii(s)) {
        if (DfCheckStringParam(s.c_str(), static_cast<byte>(max)) != DF_OK) {
            c.error(field.text(), "longer than " + std::to_string(max) + " characters");
            return false;
        }
        return true;
    }
    const TextEncoding &e = c.encoding();
    codepage::Encoded p =
        codepage::encode(e.page, s, e.refuse ? codepage::Missing::Refuse : codepage::Missing::Transliterate);
    if (!p.complete) {
        c.error(field.text(), "character " + std::to_string(p.missingAt + 1) + " is " + codepage::describe(p.missing) +
                                  ", which the printer's code page " + codepage::nameOf(e.page) + " lacks");
        return false;
    }
    if (DfCheckStringParam(p.bytes.c_str(), static_cast<byte>(max)) != DF_OK) {
        c.error(field.text(), "longer than " + std::to_string(max) + " characters (" + std::to_string(p.bytes.size()) +
                                  " in the printer's code page " + codepage::nameOf(e.page) + ")");
        return false;
    }
    if (printed) *printed = std::move(p.bytes);
    return true;
}

const char *kAmountForm = "not a decimal amount (digits with one point, at most 8 digits before it and 2 after)";

// An amount as every command checks one (DfCheckNumParam 10, 8, 2), with a digit in it.
bool amountText(const std::string &s, const Field &field, bool allowZero, Money &value, Checker &c) {
    // Tested first because the library's check and the text given to it end at a NUL, while s may
    // go on after it.
    if (hasControl(s)) {
        c.error(field.text(), kAmountForm);
        return false;
    }
    int r = DfCheckNumParam(s.c_str(), 10, 8, 2);
    if (r == DF_ERR_PARAM_LENGTH) {
        c.error(field.text(), "longer than 10 characters");
        return false;
    }
    // Both must agree: the library's check guards the form its commands take, and parseAmount()
    // gives the exact number the arithmetic below works with. From here on amounts count in
    // hundredths, so "20.00" is 2000.
    if (r != DF_OK || !parseAmount(s, value)) {
        c.error(field.text(), kAmountForm);
        return false;
    }
    if (!allowZero && value <= 0) {
        c.error(field.text(), "must be more than 0");
        return false;
    }
    return true;
}

bool amountOf(const Json *m, const char *name, const std::string &path, bool required, bool allowZero,
              Money &value, std::string *text, Checker &c) {
    const std::string *s = textOf(m, name, path, required, c);
    if (!s) return false;
    if (!amountText(*s, Field(path, name), allowZero, value, c)) return false;
    // The text is copied as the client wrote it, not formatted again from the value, and is left
    // untouched when the amount is bad. That text is what goes into the normalized body.
    if (text) *text = *s;
    return true;
}

bool amountOf(const Json &obj, const char *name, const std::string &path, bool required, bool allowZero,
              Money &value, std::string *text, Checker &c) {
    return amountOf(member(obj, name), name, path, required, allowZero, value, text, c);
}

// A computed amount must fit what the printer's commands carry.
bool fitsAmount(Money v) {
    // Checks the text as formatted, since the limits are on characters and digits and not on the
    // number. A negative value is refused whatever its text looks like.
    std::string t = formatAmount(v);
    return v >= 0 && DfCheckNumParam(t.c_str(), 10, 8, 2) == DF_OK;
}

// A text as Json::dump() writes it: printable ASCII as it is (the checks
// above leave little else in a receipt), the rest as the library escapes it.
void textOut(std::string &out, const std::string &s) {
    // The whole text is looked through before anything is written, so out never gets a part of it
    // twice. Both ways must give the same bytes as dump(), or a receipt's text would differ from
    // that of its Json and from what the earlier digests were taken over.
    for (unsigned char ch : s)
        if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
            out += Json(s).dump();
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

// ---- the receipt ----
// The normalized receipt is journaled as its dump() text, and the digests of
// the jobs already journaled are over that text: the text is written here
// directly, member by member in the order of the Json's object (by name),
// and the Json itself is made only when it is asked for.

struct LineOut {
    Json json;  // when asked for
    Money value = 0;
    bool good = false;
    const std::string *name = nullptr, *vat = nullptr;  // the line's own, when good
    std::string printedName;                            // the name as the printer gets it, when not *name
};

// json: make the line's Json; text: append the line's dump() to it.
LineOut saleLine(const Json &line, const std::string &path, Checker &c, bool json, std::string *text) {
    LineOut out;
    size_t before = c.count();
    const Json *f[6];  // the fields by the names checked
    if (!objectOf(line, path, {"name", "quantity", "vat", "price", "discount", "surcharge"}, c, f)) return out;
    const std::string *name = textOf(f[0], "name", path, true, c);
    if (name) plainText(*name, Field(path, "name"), 40, false, c, &out.printedName);

    Quantity qty;
    bool qtyGood = false;
    const std::string *q = textOf(f[1], "quantity", path, true, c);
    if (q) {
        const Field field(path, "quantity");
        int r = hasControl(*q) ? DF_ERR_PARAM_FORMAT : DfCheckQuantityParam(q->c_str(), 16, 10, 10, 10);
        if (r == DF_ERR_PARAM_LENGTH)
            c.error(field.text(), "longer than 16 characters");
        else if (r != DF_OK || !parseQuantity(*q, qty))
            c.error(field.text(), "not a quantity (a number with at most 10 digits before the point and 10 after; text around it allowed)");
        else if (qty.mantissa == 0)
            c.error(field.text(), "must be more than 0");
        else
            qtyGood = true;
    }

    const std::string *vat = textOf(f[2], "vat", path, true, c);
    if (vat && (vat->size() != 1 || (*vat)[0] < 'A' || (*vat)[0] > 'G'))
        c.error(at(path, "vat"), "not a VAT letter A to G");

    Money price = 0;
    std::string priceText;
    bool priceGood = amountOf(f[3], "price", path, true, true, price, &priceText, c);

    Money gross = 0;
    bool grossGood = false;
    if (qtyGood && priceGood) {
        gross = times(qty, price);
        if (!fitsAmount(gross))
            c.error(path, "quantity x price is " + formatAmount(gross) +
                              ", more than a line's gross can be (10 characters, at most 8 digits before the point)");
        else
            grossGood = true;
    }

    const Json *disc = f[4];
    const Json *sur = f[5];
    if (disc && sur) c.error(at(path, "surcharge"), "a line has a discount or a surcharge, not both");
    Money value = gross;
    const std::string *changeKind = nullptr;  // the discount's or surcharge's, when good
    std::string changeValue;
    if ((disc || sur) && !(disc && sur)) {
        const bool isDiscount = disc != nullptr;
        const std::string p = at(path, isDiscount ? "discount" : "surcharge");
        const Json &d = isDiscount ? *disc : *sur;
        const Json *g[2];
        if (objectOf(d, p, {"kind", "value"}, c, g)) {
            const std::string *kind = textOf(g[0], "kind", p, true, c);
            bool percent = false, kindGood = false;
            if (kind) {
                if (*kind == "percent" || *kind == "amount") {
                    percent = *kind == "percent";
                    kindGood = true;
                } else {
                    c.error(at(p, "kind"), "not percent or amount");
                }
            }
            Money v = 0;
            std::string vText;
            bool vGood = amountOf(g[1], "value", p, true, false, v, &vText, c);
            if (kindGood && vGood) {
                if (percent && isDiscount && v >= 10000) {
                    c.error(at(p, "value"), "a percent discount must be below 100");
                } else if (grossGood) {
                    Money by = percent ? percentOf(gross, v) : v;
                    value = isDiscount ? gross - by : gross + by;
                    if (isDiscount && value <= 0)
                        c.error(at(p, "value"), "the discount leaves nothing to pay");
                    else if (!fitsAmount(value))
                        c.error(at(p, "value"), "the line's value " + formatAmount(value) + " is more than an amount can be");
                    changeKind = kind;
                    changeValue = std::move(vText);
                }
            }
        }
    }

    if (c.count() != before) return out;
    const std::string grossText = formatAmount(gross), valueText = formatAmount(value);
    if (text) {
        auto changeOut = [&] {
            *text += "{\"kind\":";
            textOut(*text, *changeKind);
            *text += ",\"value\":";
            textOut(*text, changeValue);
            *text += '}';
        };
        *text += '{';
        if (disc) {
            *text += "\"discount\":";
            changeOut();
            *text += ',';
        }
        *text += "\"gross\":";
        textOut(*text, grossText);
        *text += ",\"name\":";
        textOut(*text, *name);
        *text += ",\"price\":";
        textOut(*text, priceText);
        *text += ",\"quantity\":";
        textOut(*text, *q);
        if (sur) {
            *text += ",\"surcharge\":";
            changeOut();
        }
        *text += ",\"value\":";
        textOut(*text, valueText);
        *text += ",\"vat\":";
        textOut(*text, *vat);
        *text += '}';
    }
    if (json) {
        out.json = Json::object();
        Json::object_t &o = out.json.get_ref<Json::object_t &>();  // members put in place, no list to convert
        o.emplace("name", *name);
        o.emplace("quantity", *q);
        o.emplace("vat", *vat);
        o.emplace("price", std::move(priceText));
        o.emplace("gross", grossText);
        o.emplace("value", valueText);
        if (disc || sur) {
            Json change = Json::object();
            change.get_ref<Json::object_t &>().emplace("kind", *changeKind);
            change.get_ref<Json::object_t &>().emplace("value", std::move(changeValue));
            o.emplace(disc ? "discount" : "surcharge", std::move(change));
        }
    }
    out.value = value;
    out.good = true;
    out.name = name;
    out.vat = vat;
    return out;
}

// normalized: the receipt's Json; text: its dump(), written directly.
void receipt(const Json &body, Checker &c, Json *normalized, std::string *text) {
    size_t before = c.count();
    const Json *m[6];  // the members by the names checked
    if (!objectOf(body, "", {"lines", "payments", "total", "footer", "cashier", "till"}, c, m)) return;
    if (!body.is_object()) {
        c.error("lines", "required");
        return;
    }
    Json lines = Json::array();
    std::string linesText;  // the lines' dump(), without the brackets
    Money sum = 0;
    bool linesGood = false;
    const Json *ls = m[0];
    if (!ls) {
        c.error("lines", "required");
    } else if (!ls->is_array()) {
        c.error("lines", "not a list");
    } else if (ls->empty()) {
        c.error("lines", "a receipt needs at least one line");
    } else if (ls->size() > kMaxLines) {
        c.error("lines", std::to_string(ls->size()) + " lines, more than a receipt takes (" +
                             std::to_string(kMaxLines) + ")");
    } else {
        linesGood = true;
        // article name (as the printer gets it: two names may print the
        // same) -> its line; the lines' VAT letters are the body's own
        // texts, which outlive this walk
        struct Article {
            std::string printed;  // when not *name
            const std::string *name, *vat;
            const std::string &spelt() const { return printed.empty() ? *name : printed; }
        };
        std::vector<Article> rateOf;
        rateOf.reserve(ls->size());
        if (normalized) lines.get_ref<Json::array_t &>().reserve(ls->size());
        if (text) linesText.reserve(ls->size() * 96);
        for (size_t i = 0; i < ls->size(); ++i) {
            const std::string path = "lines/" + std::to_string(i);
            const Json &in = (*ls)[i];
            // a line goes into the text only while every line before it was good
            // (the text of a bad receipt is never used)
            if (text && linesGood && i) linesText += ',';
            LineOut l = saleLine(in, path, c, normalized != nullptr, text && linesGood ? &linesText : nullptr);
            if (!l.good) {
                linesGood = false;
                continue;
            }
            const std::string &name = *l.name, &vat = *l.vat;
            const std::string &spelt = l.printedName.empty() ? name : l.printedName;
            for (size_t k = 0; k < rateOf.size(); ++k) {
                if (rateOf[k].spelt() == spelt && *rateOf[k].vat != vat) {
                    const std::string as = *rateOf[k].name == name ? std::string()
                                           : " as the printer spells it, \"" +
                                                 codepage::decode(c.encoding().page, spelt) + "\",";
                    c.error(path + "/vat", "the same article" + as + " is at rate " + *rateOf[k].vat +
                                               " in an earlier line: the printer keeps one rate per article");
                    linesGood = false;
                }
            }
            rateOf.push_back({std::move(l.printedName), &name, &vat});
            sum += l.value;
            if (normalized) lines.push_back(std::move(l.json));
        }
    }

    Money total = 0;
    std::string totalText;
    bool totalGood = amountOf(m[2], "total", "", true, true, total, &totalText, c);
    if (totalGood && linesGood && total != sum) {
        c.error("total", totalText + " is not the sum of the lines, " + formatAmount(sum));
        totalGood = false;
    }

    // the payment forms, each with its text when given
    static const char *const kForms[] = {"cash", "card", "cheque", "voucher"};
    std::string paidText[4];
    bool paidGiven[4] = {false, false, false, false};
    Money paid = 0, nonCash = 0;
    const Json *pay = m[1];
    const Json *given[4];
    if (!pay) {
        c.error("payments", "required");
    } else if (objectOf(*pay, "payments", {kForms[0], kForms[1], kForms[2], kForms[3]}, c, given)) {
        bool good = true, any = false;
        for (size_t f = 0; f < 4; ++f) {
            Money v = 0;
            if (!given[f]) continue;
            if (!amountOf(given[f], kForms[f], "payments", false, true, v, &paidText[f], c)) {
                good = false;
                continue;
            }
            paidGiven[f] = any = true;
            paid += v;
            if (f != 0) nonCash += v;  // all but cash
        }
        if (good && !any) {
            c.error("payments", "no payment form given (cash, card, cheque, voucher)");
        } else if (good && totalGood && linesGood) {
            if (paid < total)
                c.error("payments", "together " + formatAmount(paid) + ", less than the total " + formatAmount(total));
            else if (nonCash > total)
                c.error("payments", "card, cheque and voucher together are " + formatAmount(nonCash) +
                                        ", more than the total " + formatAmount(total) + ": only cash gives change");
        }
    }

    std::vector<const std::string *> footer;
    std::vector<std::string> printedFooter;  // as the printer gets them
    if (const Json *fs = m[3]) {
        if (!fs->is_array()) {
            c.error("footer", "not a list");
        } else if (fs->size() > kMaxFooter) {
            c.error("footer", "at most " + std::to_string(kMaxFooter) + " lines");
        } else {
            for (size_t i = 0; i < fs->size(); ++i) {
                const std::string p = "footer/" + std::to_string(i);
                if (!(*fs)[i].is_string()) {
                    c.error(p, "not a text");
                    continue;
                }
                const std::string &t = (*fs)[i].get_ref<const std::string &>();
                std::string printed;
                if (plainText(t, p, 40, true, c, &printed)) {
                    footer.push_back(&t);
                    printedFooter.push_back(printed.empty() ? t : std::move(printed));
                }
            }
        }
    }
    const std::string *cashier = textOf(m[4], "cashier", "", false, c);
    if (cashier) plainText(*cashier, Field(kTop, "cashier"), 32, false, c);
    const std::string *till = textOf(m[5], "till", "", false, c);
    std::string printedTill;
    if (till) plainText(*till, Field(kTop, "till"), 8, true, c, &printedTill);

    if (c.count() != before) return;
    // the closing's length from the texts at hand, as the printer gets them
    // (its lines play no part)
    ReceiptPlan closing;
    closing.footer = std::move(printedFooter);
    closing.till = printedTill.empty() && till ? *till : std::move(printedTill);
    closing.total = totalText;
    closing.change = formatAmount(paid - total);
    closing.cash = paidText[0];
    closing.card = paidText[1];
    closing.cheque = paidText[2];
    closing.voucher = paidText[3];
    size_t len = closingLength(closing);
    if (len > kCommandMax) {
        c.error("footer", "the closing would be " + std::to_string(len) + " characters, more than the printer's " +
                              std::to_string(kCommandMax) + ": shorten the footer lines");
        return;
    }
    if (text) {
        // the members by name: cashier, change, footer, lines, payments, till, total
        std::string &t = *text;
        t.clear();
        t.reserve(linesText.size() + 256);
        t += '{';
        if (cashier) {
            t += "\"cashier\":";
            textOut(t, *cashier);
            t += ',';
        }
        t += "\"change\":";
        textOut(t, closing.change);
        t += ",\"footer\":[";
        for (size_t i = 0; i < footer.size(); ++i) {
            if (i) t += ',';
            textOut(t, *footer[i]);
        }
        t += "],\"lines\":[";
        t += linesText;
        t += "],\"payments\":{";
        bool first = true;
        for (size_t f : {1, 0, 2, 3}) {  // by name, as the Json's object orders them: card, cash, cheque, voucher
            if (!paidGiven[f]) continue;
            if (!first) t += ',';
            first = false;
            t += '"';
            t += kForms[f];
            t += "\":";
            textOut(t, paidText[f]);
        }
        t += '}';
        if (till) {
            t += ",\"till\":";
            textOut(t, *till);
        }
        t += ",\"total\":";
        textOut(t, totalText);
        t += '}';
    }
    if (!normalized) return;
    Json payments = Json::object();
    for (size_t f = 0; f < 4; ++f)
        if (paidGiven[f]) payments[kForms[f]] = std::move(paidText[f]);
    Json footerJson = Json::array();
    for (const std::string *f : footer) footerJson.push_back(*f);
    Json n = Json::object();
    Json::object_t &o = n.get_ref<Json::object_t &>();
    o.emplace("lines", std::move(lines));
    o.emplace("payments", std::move(payments));
    o.emplace("total", std::move(totalText));
    o.emplace("change", std::move(closing.change));
    o.emplace("footer", std::move(footerJson));
    if (cashier) o.emplace("cashier", *cashier);
    if (till) o.emplace("till", *till);
    *normalized = std::move(n);
}

// ---- the other kinds ----

bool validDay(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    // The day's limit for February is 28 plus 1 in a leap year: 2028 divides by 4 and has 29 days,
    // and 2000 has them too because it divides by 400.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

void setClock(const Json &body, Checker &c, Json *normalized) {
    if (!objectOf(body, "", {"time"}, c)) return;
    const std::string *t = textOf(body, "time", "", true, c);
    if (!t) return;
    // YYYY-MM-DDTHH:MM:SS, the printer's local time
    const char *form = "DDDD-DD-DDTDD:DD:DD";
    // The length is compared first, so the loop can use one index for both texts. Once the shape
    // holds, each piece cut out below is made of digits only and std::stoi cannot fail on it.
    bool shaped = t->size() == std::strlen(form);
    for (size_t i = 0; shaped && i < t->size(); ++i)
        shaped = form[i] == 'D' ? ((*t)[i] >= '0' && (*t)[i] <= '9') : (*t)[i] == form[i];
    if (!shaped) {
        c.error("time", "not a time of the form 2026-12-24T10:00:00");
        return;
    }
    int y = std::stoi(t->substr(0, 4)), mo = std::stoi(t->substr(5, 2)), d = std::stoi(t->substr(8, 2));
    int h = std::stoi(t->substr(11, 2)), mi = std::stoi(t->substr(14, 2)), s = std::stoi(t->substr(17, 2));
    // Needed before the date check, which is given the year as an offset from 2000: 2026 goes in
    // as 26.
    if (y < 2000 || y > 2099) {
        c.error("time", "the printer's clock takes the years 2000 to 2099");
        return;
    }
    // validDay() measures the day against its own month and year, so 2026-02-30 is refused here
    // although its shape is right.
    if (DfCheckDate(y - 2000, mo, d) != DF_OK || !validDay(y, mo, d)) {
        c.error("time", "not a day of the calendar");
        return;
    }
    if (DfCheckTime(h, mi, s) != DF_OK) {
        c.error("time", "not a time of day");
        return;
    }
    if (normalized) *normalized = {{"time", *t}};
}

void raw(const Json &body, bool allowRaw, Checker &c, Json *normalized) {
    if (!allowRaw) {
        c.error("kind", "raw commands are not allowed by this service's configuration");
        return;
    }
    size_t before = c.count();
    if (!objectOf(body, "", {"text", "flags"}, c)) return;
    const std::string *t = textOf(body, "text", "", true, c);
    if (t) {
        if (t->empty())
            c.error("text", "empty");
        else if (t->find('\x1b') != std::string::npos || t->find('\0') != std::string::npos)
            c.error("text", "holds ESC or NUL, which would break the command's frame");
        else {
            // in the printer's characters, as the other texts
            const TextEncoding &e = c.encoding();
            const codepage::Encoded p =
                isAscii(*t) ? codepage::Encoded{*t}
                            : codepage::encode(e.page, *t,
                                               e.refuse ? codepage::Missing::Refuse : codepage::Missing::Transliterate);
            if (!p.complete)
                c.error("text", "character " + std::to_string(p.missingAt + 1) + " is " +
                                    codepage::describe(p.missing) + ", which the printer's code page " +
                                    codepage::nameOf(e.page) + " lacks");
            else if (p.bytes.size() > kCommandMax)
                c.error("text", "longer than " + std::to_string(kCommandMax) + " characters" +
                                    (p.bytes == *t ? std::string()
                                                   : " (" + std::to_string(p.bytes.size()) +
                                                         " in the printer's code page " + codepage::nameOf(e.page) + ")"));
        }
    }
    std::set<std::string> flags;
    if (const Json *f = member(body, "flags")) {
        if (!f->is_array()) {
            c.error("flags", "not a list");
        } else {
            for (size_t i = 0; i < f->size(); ++i) {
                const Json &e = (*f)[i];
                static const char *known[] = {"checksum", "reply", "reply-checksum", "enq"};
                bool good = e.is_string() && std::find_if(std::begin(known), std::end(known), [&](const char *k) {
                                                 return e.get<std::string>() == k;
                                             }) != std::end(known);
                if (!good)
                    c.error("flags/" + std::to_string(i), "not one of checksum, reply, reply-checksum, enq");
                else
                    flags.insert(e.get<std::string>());
            }
        }
    }
    if (c.count() != before) return;
    if (normalized) *normalized = {{"text", *t}, {"flags", Json(std::vector<std::string>(flags.begin(), flags.end()))}};
}

}  // namespace

// Expects a receipt normalized by validate(): the members read with at() must be there, or the
// Json library throws. Those that may be absent, such as the cashier or a payment form, become
// empty texts. Amounts and quantities are passed on as texts, with no new arithmetic.
ReceiptPlan planOf(const Json &n) {
    ReceiptPlan p;
    for (const Json &l : n.at("lines")) {
        PlanLine pl;
        pl.name = l.at("name");
        pl.quantity = l.at("quantity");
        pl.vat = l.at("vat").get<std::string>()[0];
        pl.price = l.at("price");
        pl.gross = l.at("gross");
        const bool disc = l.contains("discount"), sur = l.contains("surcharge");
        if (disc || sur) {
            const Json &d = l.at(disc ? "discount" : "surcharge");
            const bool percent = d.at("kind") == "percent";
            // Codes the kind and the direction in one number: 1 is a discount by amount, 2 a
            // discount by percent, 3 a surcharge by amount and 4 a surcharge by percent.
            pl.discountKind = disc ? (percent ? 2 : 1) : (percent ? 4 : 3);
            pl.discountText = d.at("value");
        }
        p.lines.push_back(pl);
    }
    for (const Json &f : n.at("footer")) p.footer.push_back(f);
    p.cashier = n.value("cashier", "");
    p.till = n.value("till", "");
    p.total = n.at("total");
    p.change = n.at("change");
    const Json &pay = n.at("payments");
    p.cash = pay.value("cash", "");
    p.card = pay.value("card", "");
    p.cheque = pay.value("cheque", "");
    p.voucher = pay.value("voucher", "");
    return p;
}

// Counts the length without building the command. Total 21.00, cash 20.00, card 10.00 and change
// 9.00, with no till or footer, give 23 + 4 + 5 + 3 + 33 = 68, plus the length of kCardName.
size_t closingLength(const ReceiptPlan &p) {
    // "Pn;Pc;Py;Px;Pg;Pk;Pz;Pb;Po1;Po2;Pr$x" with single digits, the code in
    // at least three characters, five footer lines, three names, nine amounts
    size_t n = 11 * 2 + 1;
    n += std::max<size_t>(3, p.till.size()) + 1;
    for (const std::string &f : p.footer) n += f.size();
    // One character for each of the five footer lines, counted even when fewer are given.
    n += 5;
    // A form's name counts only when that form was paid with; the 3 is one character for each
    // name, present or not.
    n += (p.card.empty() ? 0 : std::strlen(kCardName)) + (p.cheque.empty() ? 0 : std::strlen(kChequeName)) +
         (p.voucher.empty() ? 0 : std::strlen(kVoucherName)) + 3;
    // An amount that is not given still takes two characters, one for a digit and one after it.
    // The calls with "" below stand for the three amounts the plan has no text for.
    auto amount = [](const std::string &s) { return (s.empty() ? 1 : s.size()) + 1; };
    n += amount(p.total) + amount("") + amount(p.cash) + amount(p.card) + amount(p.cheque) + amount(p.voucher);
    n += amount("") + amount("") + amount(p.change);
    return n;
}

std::vector<FieldError> validate(JobKind kind, const Json &body, bool allowRaw, Json *normalized, std::string *text,
                                 const TextEncoding &encoding) {
    std::vector<FieldError> errs;
    Checker c(errs, encoding);
    Json n;
    switch (kind) {
    case JobKind::Receipt: {
        std::string t;
        receipt(body, c, normalized ? &n : nullptr, text ? &t : nullptr);
        if (errs.empty() && text) *text = std::move(t);
        if (errs.empty() && normalized) *normalized = std::move(n);
        return errs;
    }
    case JobKind::DailyReport:
    case JobKind::Cancel:
        if (objectOf(body, "", {}, c)) n = Json::object();
        break;
    case JobKind::CashIn:
    case JobKind::CashOut: {
        Money v;
        std::string t;
        if (objectOf(body, "", {"amount"}, c) && amountOf(body, "amount", "", true, false, v, &t, c))
            n = {{"amount", t}};
        break;
    }
    case JobKind::Display: {
        if (!objectOf(body, "", {"text"}, c)) break;
        const std::string *t = textOf(body, "text", "", true, c);
        // df_LBDSP refuses a text longer than 251 characters
        if (t && plainText(*t, Field(kTop, "text"), 251, true, c)) n = {{"text", *t}};
        break;
    }
    case JobKind::SetClock: setClock(body, c, &n); break;
    case JobKind::Raw: raw(body, allowRaw, c, &n); break;
    }
    if (errs.empty() && text) *text = n.dump();
    if (errs.empty() && normalized) *normalized = std::move(n);
    return errs;
}

}  // namespace dfserve

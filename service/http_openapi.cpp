// http_openapi.cpp - the OpenAPI 3.1 document, made from the route table.
#include <map>
#include <set>

#include "http_routes.h"

namespace dfserve::http {

namespace {

// Gives the content object of one answer, or null when the answer has no schema, as the 304
// answers of the page routes have none. answerJson tests for that null and then leaves the content
// member out.
Json media(const Answer &a) {
    if (a.schema.is_null()) return nullptr;
    // A media type may carry parameters, and the key is only the part before the semicolon:
    // "text/plain; version=0.0.4" becomes "text/plain". Without a semicolon find gives npos and
    // substr takes the whole string.
    return {{a.mediaType.substr(0, a.mediaType.find(';')), {{"schema", a.schema}}}};
}

Json answerJson(const Answer &a) {
    Json o = {{"description", a.description}};
    Json m = media(a);
    if (!m.is_null()) o["content"] = m;
    // responseHeader throws on a name it does not know, so a header listed in the route table
    // without an entry there makes the building of the document fail.
    for (const std::string &h : a.headers) o["headers"][h] = responseHeader(h);
    return o;
}

// A body whose schema requires a member cannot be left out (an empty body is {}).
bool bodyRequired(const Json &schema) {
    // Works on a copy, since a reference is replaced by the schema it names.
    Json s = schema;
    if (s.contains("$ref")) {
        // Cuts off the prefix that ref() in the route table puts on:
        // "#/components/schemas/Receipt" becomes "Receipt". The two must change together.
        const std::string name = s["$ref"].get<std::string>().substr(std::string("#/components/schemas/").size());
        s = schemaComponents()[name];
    }
    // Receipt lists required members, so its body is required. Empty and PortScan list none, so
    // theirs may be left out.
    return s.contains("required") && !s["required"].empty();
}

}  // namespace

// Walks the table once, turning each route into an operation under its path and collecting the
// tags on the way, then puts the document together around them. The settings change the wording
// and the security part, and through commonAnswers some of the answers.
Json openApiDocument(const std::vector<Route> &table, const Settings &s) {
    Json paths = Json::object();
    // A set, so a tag used by many routes is listed once, in alphabetical order.
    std::set<std::string> tags;
    for (const Route &r : table) {
        Json op = {{"operationId", r.operationId}, {"summary", r.summary}, {"tags", {r.tag}}};
        tags.insert(r.tag);
        Json params = Json::array();
        // Path parameters are not in r.params; they are read from the braces of the path. In
        // "/v1/printers/{id}/release" the brace opens at 13 and closes at 16, so the name is the 2
        // characters from 14, "id".
        for (size_t at = r.path.find('{'); at != std::string::npos; at = r.path.find('{', at + 1)) {
            const std::string name = r.path.substr(at + 1, r.path.find('}', at) - at - 1);
            params.push_back({{"name", name},
                              {"in", "path"},
                              {"required", true},
                              {"schema", {{"type", "string"}, {"pattern", std::string("^") + kIdPattern + "$"}}}});
        }
        for (const Param &p : r.params)
            params.push_back({{"name", p.name}, {"in", p.in}, {"description", p.description}, {"schema", p.schema}});
        // A route without parameters gets no parameters member at all.
        if (!params.empty()) op["parameters"] = params;
        if (!r.body.is_null())
            op["requestBody"] = {{"required", bodyRequired(r.body)},
                                 {"description", bodyRequired(r.body) ? "JSON" : "JSON; an empty body is {}"},
                                 {"content", {{"application/json", {{"schema", r.body}}}}}};
        Json answers = Json::object();
        // The route's own answers go in first. commonAnswers leaves out each status the route
        // already has, so the second loop adds and does not overwrite.
        for (const Answer &a : r.answers) answers[std::to_string(a.status)] = answerJson(a);
        for (const Answer &a : commonAnswers(r, s)) answers[std::to_string(a.status)] = answerJson(a);
        op["responses"] = answers;
        // An empty security list on an operation overrides the document's own requirement, so an
        // open route is shown as needing no token.
        if (r.open) op["security"] = Json::array();
        std::string method = r.method;
        for (char &c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Indexed by path and then by method, so GET and DELETE of /v1/jobs/{id} end up as two
        // members of one path item. OpenAPI wants the method in lower case.
        paths[r.path][method] = op;
    }
    Json tagList = Json::array();
    static const std::map<std::string, std::string> about = {
        {"printers", "The printers and the machine's serial ports"},
        {"jobs", "Receipts, reports and cash operations, each a job in the journal"},
        {"service", "The service itself: this document, metrics, health"},
        {"page", "The page a browser shows"}};
    for (const std::string &t : tags) {
        Json tag = {{"name", t}};
        // A tag that the map above does not describe is still listed, by its name alone.
        if (about.count(t)) tag["description"] = about.at(t);
        tagList.push_back(tag);
    }
    Json doc = {{"openapi", "3.1.0"},
                {"info",
                 {{"title", "dfserve"},
                  {"version", "1"},
                  {"description",
                   "The print service of dflib: receipts, reports and cash operations on fiscal printers, each a job "
                   "in a journal, printed exactly once. Every error is application/problem+json (RFC 9457)."}}},
                {"servers", {{{"url", "/"}, {"description", "the service that gave this document"}}}},
                {"tags", tagList},
                {"paths", paths},
                {"components", {{"schemas", schemaComponents()}}}};
    // The scheme is always declared; it is required only when the service
    // has a token (--token): without one, no token and any token are taken.
    doc["components"]["securitySchemes"] = {
        {"bearer",
         {{"type", "http"},
          {"scheme", "bearer"},
          {"description", s.token.empty() ? "This service has no token: the bearer token is not needed (any is taken)."
                                          : "This service has a token: every route but the open ones needs it."}}}};
    // The entries of a security list are alternatives, and the empty object stands for no
    // credentials. Without a token the list therefore reads "nothing or a bearer token"; with one
    // only the bearer entry is left.
    if (s.token.empty()) doc["security"] = Json::array({Json::object(), {{"bearer", Json::array()}}});
    else doc["security"] = {{{"bearer", Json::array()}}};
    return doc;
}

}  // namespace dfserve::http

/*
 * Answers the model list by merging three sources: the configured local model, each upstream's
 * configured models, and the names the local service reports as installed. One set of seen ids is
 * shared by all three, so the first owner of an id is kept and the merge order decides ownership.
 * The local service query is best effort: any failure is logged and the list is served with what
 * was already gathered.
 */
#include <boost/json.hpp>
#include <set>

#include "logging/log.h"
#include "server/endpoints.h"
#include "server/local_service.h"

namespace kestrune::server {
namespace {

// One listed model: its id and the owned_by value reported for it.
struct ModelEntry {
    std::string id;
    std::string owner;
};

// Adds the names of the local service's installed models, or logs why it could not.
boost::asio::awaitable<void> add_local_service_models(const AppState& state, std::set<std::string>& seen,
                                                      std::vector<ModelEntry>& entries) {
    // The state outlives the awaits below because the calling handler holds its StatePtr for the
    // whole call.
    auto& log = logging::logger(logging::kServerTarget);
    http::ClientRequest request;
    request.method = "GET";
    request.url = ollama_base_url(state.config) + "/api/tags";
    auto response = co_await state.client->send(std::move(request));
    if (!response) {
        log.warn("Ollama /api/tags unreachable: {}", response.error().display());
        co_return;
    }
    // Only a 2xx body is parsed; any other status is logged and adds nothing.
    if (response->status < 200 || response->status > 299) {
        log.warn("Ollama /api/tags returned status {}", response->status_text());
        co_return;
    }
    auto body = co_await response->read_all();
    if (!body) {
        log.warn("Failed to parse Ollama /api/tags response: {}", body.error().display());
        co_return;
    }
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(*body, ec);
    if (ec) {
        log.warn("Failed to parse Ollama /api/tags response: {}", ec.message());
        co_return;
    }
    // A body that is not an object holding a "models" array adds nothing, without a log line.
    const auto* object = doc.if_object();
    const boost::json::value* models = object ? object->if_contains("models") : nullptr;
    if (models == nullptr || !models->is_array()) {
        co_return;
    }
    for (const auto& item : models->get_array()) {
        const auto* model = item.if_object();
        const boost::json::value* name = model ? model->if_contains("name") : nullptr;
        // Items that are not objects or lack a non-empty string name are skipped one by one,
        // without failing the list.
        if (name == nullptr || !name->is_string() || name->get_string().empty()) {
            continue;
        }
        std::string id(name->get_string());
        // Installed names that are already configured keep their configured owner; e.g. if
        // llm.model is also installed, it stays "kestrune-local".
        if (seen.insert(id).second) {
            entries.push_back({std::move(id), "ollama"});
        }
    }
}

}  // namespace

boost::asio::awaitable<HandlerResult> models_handler(StatePtr state, http::Request) {
    std::set<std::string> seen;
    std::vector<ModelEntry> entries;
    auto add = [&](const std::string& id, const std::string& owner) {
        if (seen.insert(id).second) {
            entries.push_back({id, owner});
        }
    };
    // Added first into an empty set, the configured local model always heads the list.
    add(state->config.llm.model, "kestrune-local");
    for (const auto& upstream : state->config.upstreams) {
        for (const auto& model : upstream.models) {
            add(model, upstream.name);
        }
    }
    co_await add_local_service_models(*state, seen, entries);

    // Keys in ascending order at every level: "data" before "object";
    // "created", "id", "object", "owned_by" inside an entry.
    boost::json::array data;
    data.reserve(entries.size());
    for (auto& entry : entries) {
        boost::json::object item;
        // Every entry carries the same fixed created value.
        item["created"] = 1700000000;
        item["id"] = entry.id;
        item["object"] = "model";
        item["owned_by"] = entry.owner;
        data.push_back(std::move(item));
    }
    boost::json::object body;
    body["data"] = std::move(data);
    body["object"] = "list";
    co_return json_response(200, boost::json::serialize(body));
}

}  // namespace kestrune::server

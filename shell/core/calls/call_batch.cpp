/*
 * Splits a batch message into its message texts, hands each to `one`, and replies at once with the
 * answers that are already in. Each call still unanswered gets a key in `later_`, bound to its web
 * view and calling document. Its answer (`settle`) and the page's "await" for it can arrive in
 * either order, and whichever comes second delivers the reply. Closing a document or web view
 * drops its keys and fails any await still waiting there. Each batch's `Gathered` and the `later_`
 * map are guarded by separate mutexes.
 */
#include "shell/core/calls/call_batch.hpp"

#include "shell/core/calls/bridge.hpp"
#include "shell/core/bytes/json_text.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace shell {
namespace {

// Matched with starts_with, so a message counts as a batch or an await only when its text begins
// with exactly these bytes.
constexpr std::string_view batch_start = R"({"batch":)";
constexpr std::string_view await_start = R"({"await":)";

// What a batch gathers while its calls are being handled.
struct Gathered {
  std::mutex mutex;
  bool replied = false;
  // Indexed by position in the batch; an empty entry means the call had not answered when the
  // reply was built.
  std::vector<std::optional<std::pair<bool, std::string>>> answers;
  std::vector<std::string> keys;  // of the calls that answer later, once replied
};

// Null for text that is not a JSON object, for a missing, non-array or empty "batch", or for any
// item that is not a string; the strings are moved out of the parsed document.
std::optional<std::vector<std::string>> batch_texts(std::string_view message) {
  nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto batch = doc.find("batch");
  if (batch == doc.end() || !batch->is_array() || batch->empty()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(batch->size());
  for (auto& item : *batch) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(std::move(item.get_ref<std::string&>()));
  }
  return texts;
}

}  // namespace

bool CallBatches::handle(std::string_view message, const std::string& webview, Responder& reply,
                         const std::function<void(std::string_view, Responder)>& one) {
  if (message.starts_with(await_start)) {
    nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
    auto key = doc.is_object() ? doc.find("await") : doc.end();
    auto token = doc.is_object() ? doc.find("doc") : doc.end();
    if (key == doc.end() || !key->is_string() || token == doc.end() || !token->is_string()) {
      reply(false, "invalid message from the page: an await names no call");
      return true;
    }
    await(key->get<std::string>(), webview, token->get<std::string>(), std::move(reply));
    return true;
  }
  if (!message.starts_with(batch_start)) return false;
  auto texts = batch_texts(message);
  if (!texts) {
    reply(false, "invalid message from the page: a batch must be a list of message texts");
    return true;
  }
  auto gathered = std::make_shared<Gathered>();
  gathered->answers.resize(texts->size());
  gathered->keys.resize(texts->size());
  auto self = shared_from_this();
  for (std::size_t i = 0; i < texts->size(); ++i) {
    // This responder may run inside `one` itself or later on any thread. Until the batch reply is
    // built it only records the answer. After that, it reads the key under the lock and calls
    // settle with the lock released, so `mutex_` is never taken while this mutex is held.
    one((*texts)[i], [self, gathered, i](bool ok, std::string json) {
      std::unique_lock lock(gathered->mutex);
      if (!gathered->replied) {
        gathered->answers[i].emplace(ok, std::move(json));
        return;
      }
      const std::string key = gathered->keys[i];
      lock.unlock();
      self->settle(key, ok, std::move(json));
    });
  }
  std::string out = "[";
  {
    std::lock_guard lock(gathered->mutex);
    // Setting `replied` under the same lock that reads the answers puts each answer in exactly one
    // place: in this reply, or through settle under the key opened here.
    gathered->replied = true;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      if (i) out += ',';
      auto& answer = gathered->answers[i];
      if (answer && answer->first) {
        out += answer->second;
      } else if (answer) {
        out += R"(["error",)";
        append_json_string(out, answer->second);
        out += ']';
      } else {
        // Only this call's own document may ask for its answer.
        auto parsed = parse_bridge_message((*texts)[i]);
        // The key is opened before the reply goes out, so an answer that arrives right after finds
        // its entry.
        gathered->keys[i] = open(webview, parsed ? parsed->document : std::string());
        out += R"(["later",)";
        append_json_string(out, gathered->keys[i]);
        out += ']';
      }
    }
  }
  out += ']';
  reply(true, std::move(out));
  return true;
}

std::string CallBatches::open(const std::string& webview, const std::string& document) {
  std::lock_guard lock(mutex_);
  // Keys are a per-instance counter in decimal, the first being "1", so no two calls share one.
  std::string key = std::to_string(++next_);
  later_.emplace(key, Later{webview, document, std::nullopt, nullptr});
  return key;
}

void CallBatches::settle(const std::string& key, bool ok, std::string json) {
  Responder reply;
  {
    std::lock_guard lock(mutex_);
    auto it = later_.find(key);
    // Its document went meanwhile: nobody will ask.
    if (it == later_.end()) return;
    // No await has come yet: the answer is kept until one does.
    if (!it->second.reply) {
      it->second.answer.emplace(ok, std::move(json));
      return;
    }
    reply = std::move(it->second.reply);
    later_.erase(it);
  }
  reply(ok, std::move(json));
}

void CallBatches::await(const std::string& key, const std::string& webview, const std::string& document,
                        Responder reply) {
  std::optional<std::pair<bool, std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    auto it = later_.find(key);
    // Fails for an unknown key, a different web view or document, or a key that already has an
    // await waiting, which stays as it was.
    if (it == later_.end() || it->second.webview != webview || it->second.document != document || it->second.reply) {
      answer.emplace(false, "invalid message from the page: no call of this document answers under " + key);
    } else if (it->second.answer) {
      answer = std::move(it->second.answer);
      later_.erase(it);
    } else {
      it->second.reply = std::move(reply);
      return;
    }
  }
  reply(answer->first, std::move(answer->second));
}

// Stored answers that nobody awaited are simply dropped. Waiting responders are called only after
// the lock is released.
void CallBatches::close_where(const std::function<bool(const Later&)>& gone) {
  std::vector<Responder> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto it = later_.begin(); it != later_.end();) {
      if (!gone(it->second)) {
        ++it;
        continue;
      }
      if (it->second.reply) waiting.push_back(std::move(it->second.reply));
      it = later_.erase(it);
    }
  }
  for (auto& reply : waiting) reply(false, "the document that made the call went away");
}

void CallBatches::close_document(const std::string& webview, const std::string& document) {
  close_where([&](const Later& l) { return l.webview == webview && l.document == document; });
}

void CallBatches::close_webview(const std::string& webview) {
  close_where([&](const Later& l) { return l.webview == webview; });
}

// Counts both stored answers and awaits still waiting for their answer.
std::size_t CallBatches::waiting() const {
  std::lock_guard lock(mutex_);
  return later_.size();
}

}  // namespace shell

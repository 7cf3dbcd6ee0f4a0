/*
 * Serves one HTTP request through a reusable Context: lookups of parameters and of the client's
 * address, and JSON replies. reset must come first, since the other methods read the request and
 * response through the pointers it stores. Param tries the route parameters, then Query, then a
 * form parsed on demand. Error and success both go through WriteEnvelope, which shares
 * AppendEnvelope with EnvelopeText, so replies and standalone text have one format.
 */
#include "tav/entry/http/context.h"


#include "tav/pkg/log/log.h"
#include "tav/util/addr.h"
#include "tav/reflect/json_writer.h"
#include "tav/value.h"

namespace tav::entry::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parsed address that is not in 10/8, 172.16/12, 192.168/16 or fc00::/7.
bool IsPublicAddress(std::string_view text) {
  auto a = util::addr::Parse(text);
  if (!a) return false;
  if (a->is_v4()) {
    const uint32_t v = a->to_v4().to_uint();
    return !((v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168));
  }
  // The prefix is seven bits long, so the mask drops the eighth and both 0xfc and 0xfd match.
  return (a->to_v6().to_bytes()[0] & 0xfe) != 0xfc;
}

}  // namespace

std::string HostOf(std::string_view addr) {
  auto hp = util::addr::SplitHostPort(addr);
  return hp ? hp->host : std::string();
}

std::string PickRealIp(std::string_view value) {
  std::string_view last;
  while (true) {
    auto comma = value.find(',');
    std::string_view piece = Trim(value.substr(0, comma));
    if (comma == std::string_view::npos) {
      last = piece;
      break;
    }
    if (IsPublicAddress(piece)) return std::string(piece);
    value.remove_prefix(comma + 1);
  }
  return std::string(last);
}

void Context::reset(const Request& req, Response& res, const router::Params& params) {
  req_ = &req;
  res_ = &res;
  params_.clear();
  // Names and values are copied into strings this context owns; a repeated name keeps its last
  // value.
  for (const auto& p : params) params_.insert_or_assign(std::string(p.Key), std::string(p.Value));
  // Param fills the form once and keeps it, so without this the next request would read the
  // previous one's fields.
  form_.reset();
  statusCode = 200;
  deferred_ = nullptr;
}

std::string Context::Param(const std::string& name) {
  if (auto it = params_.find(name); it != params_.end()) return it->second;
  if (std::string q = Query(name); !q.empty()) return q;
  if (!form_) {
    auto f = ParseForm(req_->ForBind());
    // A form that fails to parse is stored as an empty one, so later lookups neither parse again
    // nor fail.
    form_ = f ? std::move(*f) : Values{};
  }
  if (auto it = form_->find(name); it != form_->end() && !it->second.empty()) return it->second.front();
  return "";
}

std::string Context::Query(const std::string& name) const {
  Values values;
  (void)ParseQuery(req_->RawQuery(), values);  // the well-formed pairs count
  if (auto it = values.find(name); it != values.end() && !it->second.empty()) return it->second.front();
  return "";
}

std::string Context::RealIp() const {
  for (std::string_view h : kRealIpHeaders) {
    auto v = req_->Header(h);
    // The first non-empty header decides, even if it names just private addresses; later headers
    // are then not consulted.
    if (v && !v->empty()) return PickRealIp(*v);
  }
  return PickRealIp(HostOf(req_->RemoteAddr()));
}

bool Indented(const Request& request) {
  auto ua = request.Header("User-Agent");
  return ua && ua->starts_with("curl");
}

namespace {

void AppendEnvelope(std::string& out, int code, std::string_view reason, const AnyValue* data,
                    reflect::JsonOptions options) {
  reflect::JsonWriter w(out, options);
  // Both branches must produce the same members in the same order; a field added to one belongs in
  // the other too.
  if (!options.indent && !options.escape_html) {
    // The common case, on every answer: the keys need no escaping.
    w.Raw("{\"code\":");
    w.Int(code);
    if (!reason.empty()) {
      w.Raw(",\"reason\":");
      w.String(reason);
    }
    if (data != nullptr) {
      w.Raw(",\"data\":");
      data->WriteJson(w);
    }
    w.Raw("}");
  } else {
    auto obj = w.BeginObject();
    obj.Member("code", code);
    if (!reason.empty()) obj.Member("reason", reason);
    if (data != nullptr) {
      obj.Key("data");
      data->WriteJson(w);
    }
    obj.End();
  }
  out += '\n';
}

}  // namespace

void WriteEnvelope(Response& w, int code, std::string_view reason, const AnyValue* data, reflect::JsonOptions options,
                   bool contentType) {
  if (contentType) w.SetHeader("Content-Type", "application/json");
  // Written and handed over before anything else runs on this thread, so a
  // per-thread buffer serves every answer without a lock or allocation.
  thread_local std::string out;
  // The buffer is shared by all calls on this thread, so a value's WriteJson must not call
  // WriteEnvelope itself: that would clear the half-written reply.
  out.clear();
  AppendEnvelope(out, code, reason, data, options);
  w.Write(out);
  if (out.capacity() > 64 * 1024) std::string().swap(out);  // a large answer's storage is not kept
}

std::string EnvelopeText(int code, std::string_view reason, reflect::JsonOptions options) {
  std::string out;
  AppendEnvelope(out, code, reason, nullptr, options);
  return out;
}

tav::Status Context::Error(int code, const std::string& reason) {
  // The code travels in the envelope's body; the response's HTTP status is not touched here.
  WriteEnvelope(*res_, code, reason, nullptr, {.indent = Indented(*req_), .escape_html = false});
  return {};
}

tav::Status Context::success(const AnyValue* value) {
  WriteEnvelope(*res_, 0, "", value, {.indent = Indented(*req_), .escape_html = false});
  return {};
}

tav::Status Context::bind(const AnyTarget& target) { return target.Bind(req_->ForBind()); }

}  // namespace tav::entry::http

#pragma once
// The paths a paired application may reach on the Tessmar server through the
// forwarding route; everything else is refused.

#include <array>
#include <string>
#include <string_view>

namespace velk::proxy {

// Admitted when the path equals one of these exactly.
inline constexpr std::array<std::string_view, 30> ALLOWED_ROUTES = {
    "/api/health",
    "/api/status",
    "/api/whoami",
    "/api/pconfig",
    "/api/templates",
    "/api/templates/refresh",
    "/api/bridges/status",
    "/api/secrets/list",
    "/api/execute",
    "/api/reports",
    "/api/pipelines",
    "/api/data-syncs",
    "/api/data-syncs/adhoc/preview",
    "/api/data-syncs/adhoc/execute",
    "/api/data-syncs/discover-target",
    "/api/data-syncs/suggest-mapping",
    "/api/ai/quota",
    "/api/ai/context",
    "/api/ai/agent/report",
    "/api/ai/agent/pipeline",
    "/api/ai/agent/edit-report",
    "/api/ai/agent/edit-pipeline",
    "/api/ai/agent/edit-template",
    "/api/ai/agent/validate-pipeline",
    "/api/ai/agent/validate-report",
    "/api/ai/agent/queue-stats",
    "/api/ai/agent/data-sync",
    "/api/ai/agent/edit-data-sync",
    "/velk/app/discover",
    "/velk/app/query",
};

// Admitted with a non-empty rest that cannot climb out of the prefix and
// holds no "." segment (which would be folded away on the way).
inline constexpr std::array<std::string_view, 4> ALLOWED_ROUTE_PREFIXES = {
    "/api/secrets/",
    "/api/reports/",
    "/api/pipelines/",
    "/api/data-syncs/",
};

// `path` is the request's path without its query, as received (undecoded).
bool is_allowed_route(std::string_view path);

// `text` without any "/" at its end.
std::string trim_trailing_slash(std::string_view text);

}  // namespace velk::proxy

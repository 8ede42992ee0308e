-- Sends pre-signed requests, one per connected application, round robin.
-- Each wrk thread takes its own share of the applications, so no
-- application's rate limit is reached within a run.
-- Arguments: the file of raw requests (separated by NUL bytes).
local threads_made = 0
function setup(thread)
  thread:set("id", threads_made)
  threads_made = threads_made + 1
end

local reqs = {}
local next_req = 0
function init(args)
  local f = assert(io.open(args[1], "rb"))
  local data = f:read("*a")
  f:close()
  local nthreads = tonumber(args[2])
  local n = 0
  for r in string.gmatch(data, "([^%z]+)%z") do
    if n % nthreads == id then table.insert(reqs, r) end
    n = n + 1
  end
end

function request()
  next_req = next_req % #reqs + 1
  return reqs[next_req]
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT rps=%.1f p50_us=%d p99_us=%d requests=%d non2xx=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end

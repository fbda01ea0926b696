-- Exchanges authorization codes at the token endpoint, each code once. The codes are read from
-- BENCH_CODES.<nnn> for wrk thread n (000, 001, ...), one per line; the rest of the form (client,
-- secret, redirect_uri, code_verifier) comes from BENCH_BODY. A thread that runs out of codes
-- stops, so no request is sent with a spent code, and the summary then says "codes exhausted"
-- (the figures of such a run are too low: mint more codes).
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  threads[#threads + 1] = thread
end

function done(summary, latency, requests)
  for _, thread in ipairs(threads) do
    if thread:get("exhausted") then
      io.write("codes exhausted\n")
      return
    end
  end
end

local codes = {}
local next_code = 1
local body_prefix

function init(args)
  local base = os.getenv("BENCH_CODES")
  body_prefix = os.getenv("BENCH_BODY")
  if base == nil or body_prefix == nil then
    error("BENCH_CODES and BENCH_BODY must be set")
  end
  local file = assert(io.open(string.format("%s.%03d", base, id), "r"))
  for line in file:lines() do
    if line ~= "" then
      codes[#codes + 1] = line
    end
  end
  file:close()
end

local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }

function request()
  local code = codes[next_code]
  if code == nil then
    exhausted = true
    wrk.thread:stop()
    code = "spent"
  end
  next_code = next_code + 1
  return wrk.format("POST", nil, headers, body_prefix .. "&code=" .. code)
end

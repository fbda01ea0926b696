-- POSTs the url-encoded form in the environment variable BENCH_BODY on every request.
local body = os.getenv("BENCH_BODY")
if body == nil or body == "" then
  error("BENCH_BODY must hold the form body")
end
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

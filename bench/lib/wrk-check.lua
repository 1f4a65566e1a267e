-- wrk script of the proxy benchmarks: checks every response (status 200 and a
-- body equal to the file named by BENCH_BODY_FILE) and prints
-- "checked <right> <wrong>" at the end.
local file = assert(io.open(os.getenv("BENCH_BODY_FILE"), "rb"))
local expected = file:read("*a")
file:close()

right, wrong = 0, 0

response = function(status, headers, body)
  if status == 200 and body == expected then right = right + 1 else wrong = wrong + 1 end
end

local threads = {}
setup = function(thread) table.insert(threads, thread) end

done = function(summary, latency, requests)
  local r, w = 0, 0
  for _, thread in ipairs(threads) do
    r = r + thread:get("right")
    w = w + thread:get("wrong")
  end
  io.write(string.format("checked %d %d\n", r, w))
end

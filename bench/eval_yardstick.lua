-- The scripts of BM_EvalSumLoop, BM_EvalFib25 and the array benchmarks in Lua 5.4, timed in CPU
-- time the same way, as a yardstick for the vesk evaluator on this machine:
--   lua5.4 bench/eval_yardstick.lua
-- With a case's name, that case alone runs once, untimed, for instruction
-- counts beside the benchmark's (the names are the labels' first words,
-- spaces as underscores):
--   valgrind --tool=callgrind lua5.4 bench/eval_yardstick.lua push_small
local function sum_loop()
  local s = 0
  for i = 0, 9999999 do s = s + i end
  return s
end

local function fib(n)
  if n < 2 then return n else return fib(n - 1) + fib(n - 2) end
end

local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local best_of = dofile(here .. "yardstick_timing.lua").best_of

-- The array work of array_bench.cpp: each builds its 10^6 elements first.
local function build()
  local a = {}
  for i = 0, 999999 do a[#a + 1] = (i * 7919) % 1000003 end
  return a
end

local function map(a, f)
  local out = {}
  for i = 1, #a do out[i] = f(a[i]) end
  return out
end

local function filter(a, f)
  local out = {}
  for i = 1, #a do
    if f(a[i]) then out[#out + 1] = a[i] end
  end
  return out
end

-- The per-call costs alone (BM_ArrayPushSmall1M, BM_ArrayMapSmall1M).
local function push_small()
  local a
  for _ = 1, 1000 do
    a = {}
    for j = 0, 999 do a[#a + 1] = j end
  end
  return #a
end

local function map_small()
  local a = {}
  for j = 0, 999 do a[#a + 1] = j end
  local t = 0
  for _ = 1, 1000 do t = t + #map(a, function(v) return v * 2 end) end
  return t
end

local cases = {
  { "sum loop 10M  ", sum_loop },
  { "fib(25)       ", function() return fib(25) end },
  { "push 1M       ", build },
  { "sort 1M       ", function() table.sort(build()) end },
  { "sort cmp 1M   ", function() table.sort(build(), function(x, y) return x < y end) end },
  { "map 1M        ", function() return map(build(), function(v) return v * 2 end) end },
  { "filter 1M     ", function() return filter(build(), function(v) return v % 2 == 0 end) end },
  { "push small 1M ", push_small },
  { "map small 1M  ", map_small },
}

local only = arg and arg[1]
for _, case in ipairs(cases) do
  local label, f = case[1], case[2]
  local name = label:match("^(%a[%a ]*%a)"):gsub(" ", "_")
  if only == nil then
    print(string.format("%s%.1f ms", label, best_of(5, f)))
  elseif only == name then
    f()
  end
end

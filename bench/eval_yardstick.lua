-- The scripts of BM_EvalSumLoop, BM_EvalFib25 and the array benchmarks in Lua 5.4, timed in CPU
-- time the same way, as a yardstick for the vesk evaluator on this machine:
--   lua5.4 bench/eval_yardstick.lua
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

print(string.format("sum loop 10M  %.1f ms", best_of(5, sum_loop)))
print(string.format("fib(25)       %.1f ms", best_of(5, function() return fib(25) end)))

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

print(string.format("push 1M       %.1f ms", best_of(5, build)))
print(string.format("sort 1M       %.1f ms", best_of(5, function() table.sort(build()) end)))
print(string.format("sort cmp 1M   %.1f ms",
                    best_of(5, function() table.sort(build(), function(x, y) return x < y end) end)))
print(string.format("map 1M        %.1f ms", best_of(5, function() return map(build(), function(v) return v * 2 end) end)))
print(string.format("filter 1M     %.1f ms",
                    best_of(5, function() return filter(build(), function(v) return v % 2 == 0 end) end)))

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

print(string.format("push small 1M %.1f ms", best_of(5, push_small)))
print(string.format("map small 1M  %.1f ms", best_of(5, map_small)))

-- The scripts of the BM_Eval* cases and the array benchmarks in Lua 5.4, timed in CPU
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

-- The neighbours of the two above (the BM_Eval* cases of eval_bench.cpp).
local function sum_twice()
  local s = 0
  for i = 0, 9999999 do s = s + i * 2 end
  return s
end

local function five_statements()
  local a, b, c = 0, 0, 0
  for i = 0, 999999 do
    local t = i % 7
    a = a + t
    b = b + a % 3
    c = c - t * 2
    a = a % 1000
  end
  return a + b + c
end

local function while_loop()
  local s, i = 0, 0
  while i < 10000000 do
    s = s + i
    i = i + 1
  end
  return s
end

local function if_in_loop()
  local s = 0
  for i = 0, 9999999 do
    if i % 3 == 0 then s = s + i else s = s - 1 end
  end
  return s
end

local function fib_locals(n)
  if n < 2 then return n end
  local a = fib_locals(n - 1)
  local b = fib_locals(n - 2)
  return a + b
end

local function push_call_result()
  local function f(x) return x * 3 + 1 end
  local a = {}
  for i = 0, 999999 do a[#a + 1] = f(i) end
  return #a
end

local function push_and_add()
  local a, s = {}, 0
  for i = 0, 999999 do
    a[#a + 1] = i
    s = s + i
  end
  return s + #a
end

local function push_into_map_entry()
  local m = { a = {} }
  for _ = 0, 999999 do
    local t = m.a
    t[#t + 1] = 7
  end
  return #m.a
end

-- Lua's idiom for growing a string: pieces in a table, joined once.
local function string_append()
  local parts = {}
  for i = 0, 99999 do parts[#parts + 1] = tostring(i) end
  return #table.concat(parts)
end

local function string_key_map()
  local m = {}
  for i = 0, 99999 do m["k" .. i] = i end
  local s = 0
  for i = 0, 99999 do s = s + m["k" .. i] end
  return s
end

local function object_methods()
  local o = { n = 0 }
  function o:bump(d)
    self.n = self.n + d
    return self.n
  end
  local s = 0
  for i = 0, 999999 do s = s + o:bump(i % 5) end
  return s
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
  { "sum twice 10M ", sum_twice },
  { "five statements 1M ", five_statements },
  { "while loop 10M ", while_loop },
  { "if in loop 10M ", if_in_loop },
  { "fib return 25 ", function() return fib(25) end },
  { "fib locals 25 ", function() return fib_locals(25) end },
  { "push call result 1M ", push_call_result },
  { "push and add 1M ", push_and_add },
  { "push into map entry 1M ", push_into_map_entry },
  { "string append 100k ", string_append },
  { "string key map 100k ", string_key_map },
  { "object methods 1M ", object_methods },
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

-- The scripts of BM_EvalSumLoop and BM_EvalFib25 in Lua 5.4, timed in CPU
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

local function best_of(runs, f)
  local best = math.huge
  for _ = 1, runs do
    local t0 = os.clock()
    f()
    best = math.min(best, os.clock() - t0)
  end
  return best * 1000
end

print(string.format("sum loop 10M  %.1f ms", best_of(5, sum_loop)))
print(string.format("fib(25)       %.1f ms", best_of(5, function() return fib(25) end)))

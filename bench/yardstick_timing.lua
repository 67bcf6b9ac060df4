-- The timing of the Lua yardsticks: the best CPU time of `runs` calls of f,
-- in milliseconds. Loaded by eval_yardstick.lua and text_yardstick.lua.
local function best_of(runs, f)
  local best = math.huge
  for _ = 1, runs do
    local t0 = os.clock()
    f()
    best = math.min(best, os.clock() - t0)
  end
  return best * 1000
end

return { best_of = best_of }

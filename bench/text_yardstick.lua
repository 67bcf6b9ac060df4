-- The scripts of BM_TextAppend1MiB, BM_TextSplit1MiB and BM_MapInsertLookup1M
-- in Lua 5.4, timed in CPU time the same way, as a yardstick for the vesk
-- text and map packages on this machine:
--   lua5.4 bench/text_yardstick.lua
-- Lua strings are immutable, so s = s .. "x" copies the whole string each
-- time; appending to a buffer and joining once is the Lua way to grow one.
local function append_1mib()
  local buf = {}
  for i = 1, 1048576 do buf[i] = "x" end
  return #table.concat(buf)
end

-- 131072 distinct seven-digit words, each followed by a blank (1 MiB),
-- made before the clock starts as the benchmark hands its text in.
local words = {}
for i = 1, 131072 do words[i] = string.format("%07d", i) end
local text = table.concat(words, " ") .. " "

local function split_1mib()
  local parts = {}
  for word in string.gmatch(text, "([^ ]*) ") do parts[#parts + 1] = word end
  parts[#parts + 1] = ""
  return parts
end

local function map_insert_lookup()
  local m = {}
  for i = 0, 999999 do m[tostring(i)] = i end
  local t = 0
  for i = 0, 999999 do t = t + m[tostring(i)] end
  return t
end

local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local best_of = dofile(here .. "yardstick_timing.lua").best_of

print(string.format("append 1 MiB          %.1f ms", best_of(3, append_1mib)))
print(string.format("split 1 MiB           %.1f ms", best_of(3, split_1mib)))
print(string.format("map 10^6 insert+get   %.1f ms", best_of(3, map_insert_lookup)))

-- The sound's spectrum across the columns: column x (0-based, of w) shows its gradient colour
-- scaled by the level of bin floor(x * 256 / w); the bins are averaged in groups of
-- max(1, floor(256 / w)). Black while there is no sound source.

local M = {}

local floor = math.floor

-- The gradient stops, 3 numbers each.
local stops = { 0, 0, 255, 0, 255, 0, 255, 0, 0 }
-- The gradient colour of every column, 3 numbers each, and the bin each column shows; rebuilt
-- when the stops or w change.
local column_colors = {}
local column_bins = {}
local columns = 0

local function parse_color(text)
  if type(text) ~= "string" then return nil end
  local hex = text:match("^#?(%x%x%x%x%x%x)$")
  if not hex then return nil end
  return tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16), tonumber(hex:sub(5, 6), 16)
end

function M.on_params(params)
  if type(params.colors) ~= "table" then return end
  local next_stops = {}
  for _, text in ipairs(params.colors) do
    local r, g, b = parse_color(text)
    if r then
      next_stops[#next_stops + 1] = r
      next_stops[#next_stops + 1] = g
      next_stops[#next_stops + 1] = b
    end
  end
  if #next_stops > 0 then
    stops = next_stops
    columns = 0
  end
end

-- The colour at position f (0 to 1) of the gradient through the stops.
local function gradient(f)
  local count = #stops // 3
  if count == 1 then return stops[1], stops[2], stops[3] end
  local pos = f * (count - 1)
  local seg = math.min(floor(pos), count - 2)
  local frac = pos - seg
  local a, b = 3 * seg, 3 * (seg + 1)
  return stops[a + 1] + (stops[b + 1] - stops[a + 1]) * frac,
         stops[a + 2] + (stops[b + 2] - stops[a + 2]) * frac,
         stops[a + 3] + (stops[b + 3] - stops[a + 3]) * frac
end

local function build_columns(w)
  column_colors = {}
  column_bins = {}
  for x = 0, w - 1 do
    local r, g, b = gradient(w > 1 and x / (w - 1) or 0)
    column_colors[3 * x + 1], column_colors[3 * x + 2], column_colors[3 * x + 3] = r, g, b
    column_bins[x + 1] = x * 256 // w + 1
  end
  columns = w
end

function M.on_tick(t, buffer, w, h)
  local n = buffer:len()
  if w < 1 then w = n end
  local spectrum = audio.capture(math.max(1, floor(256 / w)))
  local bins = spectrum and spectrum.bins
  local set = buffer.set
  if not bins then
    for i = 1, n do set(buffer, i, 0, 0, 0) end
    return
  end
  if n < 1 then return end
  if columns ~= w then build_columns(w) end
  local colors, bin_of = column_colors, column_bins
  -- Row by row: LED first + 1 + x shows column x. set cuts its arguments toward zero, so a
  -- channel + 0.5 rounds it as math.floor would.
  for first = 0, n - 1, w do
    for x = 0, math.min(w, n - first) - 1 do
      local level = bins[bin_of[x + 1]] or 0
      local k = 3 * x
      set(buffer, first + x + 1, colors[k + 1] * level + 0.5, colors[k + 2] * level + 0.5,
          colors[k + 3] * level + 0.5)
    end
  end
end

return M

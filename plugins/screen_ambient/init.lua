-- The screen sampled onto the LEDs. A strip (h = 1) follows the chosen part of the screen along
-- its length: a side edge (left or right) from top to bottom, the top or bottom edge from left to
-- right, and otherwise (the full screen or a custom rectangle) the screen's colours across its
-- width, each LED showing the mean of its column. A matrix (h > 1) shows the region as a w x h
-- picture. Each new frame is blended into the previous colours by the smoothing percentage; while
-- no frame is available the previous colours stay.

local M = {}

local smoothing = 30

-- The colours shown last, 3 numbers per LED; reallocated only when the LED count changes.
local shown = {}
local shown_count = 0

-- The region the capture reported last; it decides the grid asked for.
local region = "full"

-- Rows averaged into each column when a strip follows an area rather than an edge.
local AREA_ROWS = 8

local floor = math.floor

function M.on_params(params)
  local s = tonumber(params.smoothing)
  if s ~= nil and s == s then smoothing = math.max(0, math.min(90, s)) end
end

-- The grid to capture for `region` on a w x h frame of n LEDs.
local function grid_for(kind, w, h, n)
  if h > 1 then return w, h end
  if kind == "left" or kind == "right" then return 1, n end
  if kind == "top" or kind == "bottom" then return n, 1 end
  return n, AREA_ROWS
end

-- One colour per LED (0xRRGGBB) from a capture of the grid `grid_for` chose.
local function colours_of(frame, n)
  local pixels = frame.pixels
  local columns, rows = frame.width, frame.height
  if columns * rows == n then return pixels end
  -- An area: the mean of each column.
  local out = {}
  for x = 1, math.min(n, columns) do
    local r, g, b = 0, 0, 0
    for y = 0, rows - 1 do
      local p = pixels[y * columns + x]
      r = r + floor(p / 65536) % 256
      g = g + floor(p / 256) % 256
      b = b + p % 256
    end
    out[x] = floor(r / rows + 0.5) * 65536 + floor(g / rows + 0.5) * 256 + floor(b / rows + 0.5)
  end
  return out
end

function M.on_tick(t, buffer, w, h)
  local n = buffer:len()
  local frame = screen.capture(grid_for(region, w, h, n))
  if frame and frame.region and frame.region ~= region then
    -- The region changed: capture again with the grid that fits it.
    region = frame.region
    frame = screen.capture(grid_for(region, w, h, n))
  end
  local pixels = frame and frame.pixels and colours_of(frame, n)
  if pixels then
    local count = math.min(n, #pixels)
    -- The first frame (or a new LED count) is taken as it is, without fading in from black.
    local keep = (shown_count == n) and smoothing / 100 or 0
    if shown_count ~= n then
      shown = {}
      for k = 1, 3 * n do shown[k] = 0 end
      shown_count = n
    end
    local take = 1 - keep
    for i = 1, count do
      local p = pixels[i]
      local k = 3 * i - 2
      shown[k] = shown[k] * keep + floor(p / 65536) % 256 * take
      shown[k + 1] = shown[k + 1] * keep + floor(p / 256) % 256 * take
      shown[k + 2] = shown[k + 2] * keep + p % 256 * take
    end
  end
  if shown_count == n then
    for i = 1, n do
      local k = 3 * i - 2
      buffer:set(i, floor(shown[k] + 0.5), floor(shown[k + 1] + 0.5), floor(shown[k + 2] + 0.5))
    end
  end
end

return M

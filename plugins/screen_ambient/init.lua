-- The screen sampled onto the LEDs. A strip (h = 1) follows the chosen part of the screen along
-- its length: a side edge (left or right) from top to bottom, the top or bottom edge from left to
-- right, and otherwise (the full screen or a custom rectangle) the screen's colours across its
-- width, each LED showing the mean of its column. A matrix (h > 1) shows the region as a w x h
-- picture. Each new frame is blended into the previous colours by the smoothing percentage; while
-- no frame is available the previous colours stay.

local M = {}

local smoothing = 30

-- The colours shown last, one number per LED in each of red, green and blue; reallocated only when
-- the LED count changes.
local shown_r, shown_g, shown_b = {}, {}, {}
local shown_count = 0

-- The region the capture reported last; it decides the grid asked for.
local region = "full"

-- Rows averaged into each column when a strip follows an area rather than an edge.
local AREA_ROWS = 8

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

-- The column means of an area capture, reused from tick to tick.
local area = {}

-- One colour per LED (0xRRGGBB) from a capture of the grid `grid_for` chose, and how many there
-- are. Channels are taken apart with integer operations, each a single instruction, rather than
-- math.floor, a call each.
local function colours_of(frame, n)
  local pixels = frame.pixels
  local columns, rows = frame.width, frame.height
  if columns * rows == n then return pixels, #pixels end
  -- An area: the mean of each column, rounded half up.
  local count = math.min(n, columns)
  local half, whole = rows, 2 * rows
  local below = (rows - 1) * columns
  for x = 1, count do
    local r, g, b
    local last = below + x
    if rows <= 257 then
      -- Red and blue summed in one number (blue's sum stays below 2^16, clear of red's bits), and
      -- green as what the sum of the whole colours has beyond them.
      local all, rb = 0, 0
      for k = x, last, columns do
        local p = pixels[k]
        all = all + p
        rb = rb + (p & 0xFF00FF)
      end
      r, g, b = rb >> 16, (all - rb) >> 8, rb & 0xFFFF
    else
      local rr, gg, bb = 0, 0, 0
      for k = x, last, columns do
        local p = pixels[k]
        rr = rr + (p & 0xFF0000)
        gg = gg + (p & 0xFF00)
        bb = bb + (p & 0xFF)
      end
      r, g, b = rr >> 16, gg >> 8, bb
    end
    area[x] = (2 * r + half) // whole * 65536 + (2 * g + half) // whole * 256 + (2 * b + half) // whole
  end
  return area, count
end

function M.on_tick(t, buffer, w, h)
  local n = buffer:len()
  local frame = screen.capture(grid_for(region, w, h, n))
  if frame and frame.region and frame.region ~= region then
    -- The region changed: capture again with the grid that fits it.
    region = frame.region
    frame = screen.capture(grid_for(region, w, h, n))
  end
  local pixels, available
  if frame and frame.pixels then pixels, available = colours_of(frame, n) end
  -- set cuts its arguments toward zero, so a channel + 0.5 rounds it as math.floor would.
  local set = buffer.set
  local sr, sg, sb = shown_r, shown_g, shown_b
  local from = 1
  if pixels then
    local count = math.min(n, available)
    -- The first frame (or a new LED count) is taken as it is, without fading in from black.
    local keep = (shown_count == n) and smoothing / 100 or 0
    if shown_count ~= n then
      sr, sg, sb = {}, {}, {}
      for i = 1, n do sr[i], sg[i], sb[i] = 0, 0, 0 end
      shown_r, shown_g, shown_b, shown_count = sr, sg, sb, n
    end
    local take = 1 - keep
    for i = 1, count do
      local p = pixels[i]
      local r = sr[i] * keep + (p >> 16 & 255) * take
      local g = sg[i] * keep + (p >> 8 & 255) * take
      local b = sb[i] * keep + (p & 255) * take
      sr[i], sg[i], sb[i] = r, g, b
      set(buffer, i, r + 0.5, g + 0.5, b + 0.5)
    end
    from = count + 1
  end
  if shown_count == n then
    for i = from, n do set(buffer, i, sr[i] + 0.5, sg[i] + 0.5, sb[i] + 0.5) end
  end
end

return M

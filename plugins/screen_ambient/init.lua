-- The screen sampled onto the LEDs: one sample per LED (w columns, h rows). Each new frame is
-- blended into the previous colours by the smoothing percentage; while no frame is available the
-- previous colours stay.

local M = {}

local smoothing = 30

-- The colours shown last, 3 numbers per LED; reallocated only when the LED count changes.
local shown = {}
local shown_count = 0

local floor = math.floor

function M.on_params(params)
  local s = tonumber(params.smoothing)
  if s ~= nil and s == s then smoothing = math.max(0, math.min(90, s)) end
end

function M.on_tick(t, buffer, w, h)
  local n = buffer:len()
  local frame = screen.capture(w, h)
  local pixels = frame and frame.pixels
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

-- A rainbow moving along the columns: column x shows the hue 360 * x / (w * size / 100), shifted by
-- 3.6 * speed degrees per second, so speed 100 turns the whole wheel once a second.

local M = {}

local speed = 30
local size = 100

local function number_in(value, low, high, fallback)
  value = tonumber(value)
  if value == nil or value ~= value then return fallback end
  if value < low then return low end
  if value > high then return high end
  return value
end

function M.on_params(params)
  speed = number_in(params.speed, 0, 100, speed)
  size = number_in(params.size, 10, 100, size)
end

function M.on_tick(t, buffer, w, h)
  local n = buffer:len()
  if w < 1 then w = n end
  if n < 1 then return end
  local span = w * size / 100
  local shift = 3.6 * speed * t
  local set_hsv = buffer.set_hsv
  -- Row by row: LED first + 1 + x shows column x.
  for first = 0, n - 1, w do
    for x = 0, math.min(w, n - first) - 1 do
      set_hsv(buffer, first + x + 1, 360 * x / span + shift, 1, 1)
    end
  end
end

return M

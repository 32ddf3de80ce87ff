-- One colour fading in and out: brightness (1 - cos(2 * pi * t * speed / 120)) / 2, so a breath
-- lasts 120 / speed seconds, starting dark.

local M = {}

local r, g, b = 255, 255, 255
local speed = 30

local cos, floor, pi = math.cos, math.floor, math.pi

local function parse_color(text)
  if type(text) ~= "string" then return nil end
  local hex = text:match("^#?(%x%x%x%x%x%x)$")
  if not hex then return nil end
  return tonumber(hex:sub(1, 2), 16), tonumber(hex:sub(3, 4), 16), tonumber(hex:sub(5, 6), 16)
end

function M.on_params(params)
  local pr, pg, pb = parse_color(params.color)
  if pr then r, g, b = pr, pg, pb end
  local s = tonumber(params.speed)
  if s ~= nil and s == s then speed = math.max(1, math.min(100, s)) end
end

function M.on_tick(t, buffer, w, h)
  local level = (1 - cos(2 * pi * t * speed / 120)) / 2
  -- Rounded, so the top of a breath is the full colour despite the cosine's last bit.
  local lr, lg, lb = floor(r * level + 0.5), floor(g * level + 0.5), floor(b * level + 0.5)
  local set = buffer.set
  for i = 1, buffer:len() do
    set(buffer, i, lr, lg, lb)
  end
end

return M

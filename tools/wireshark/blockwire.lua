-- Wireshark dissector for blockwire datagrams (UDP).
--
-- Decodes the datagram header, the four kinds (request, reply, receipt
-- report, progress report), the run lists of receipt reports, progress
-- values and the connection messages carried inside requests and replies,
-- with their endpoint descriptions. Blocks of several packets are put back
-- together here (Lua has no use of Wireshark's reassembly tables): packets
-- are kept by sender, peer id, block number, kind and size until every index
-- has arrived, in any order and with repeats; a block that never completes
-- just shows its packets.
--
-- Anything that does not hold what its header or length says is marked with
-- the expert info blockwire.malformed; the dissector never raises a Lua error
-- into Wireshark (every step checks its lengths, and a pcall guards the
-- rest).
--
-- Usage: tshark -X lua_script:blockwire.lua -r capture.pcap -2 -V
-- (-2, two passes: the earlier packets of a block learn where it was put
-- together, blockwire.reassembled_in, only in the second.)
-- Ports: preference blockwire.ports (default 2000-2999), for example
--   tshark -X lua_script:blockwire.lua -o blockwire.ports:1100-1199 ...

local proto = Proto("blockwire", "blockwire reliable UDP datagrams")

local DATAGRAM = 1024
local HEADER_Q = 17
local HEADER = 19
local KIND_Q, KIND_A, KIND_N, KIND_R = 0x51, 0x41, 0x4E, 0x52

local kind_names = {
  [KIND_Q] = "request",
  [KIND_A] = "reply",
  [KIND_N] = "receipt report",
  [KIND_R] = "progress report",
}
local message_names = {
  [0x52] = "registration",
  [0x51] = "request",
  [0x55] = "unregistration",
}
local run_items = {
  [0x54] = "from packet 0 to",
  [0x52] = "run",
  [0x46] = "from packet to the last",
  [0x4F] = "complete: every packet received",
}
local reply_status = { [0x4F] = "accepted", [0x45] = "refused" }
local progress_values = { [0] = "not yet handed to the application", [1] = "held by the application" }

local f = {
  reserved = ProtoField.uint32("blockwire.reserved", "Reserved", base.HEX),
  key = ProtoField.uint32("blockwire.key", "Block key", base.HEX),
  block = ProtoField.uint16("blockwire.block", "Block number", base.DEC),
  peer = ProtoField.uint16("blockwire.peer", "Peer id", base.DEC),
  index = ProtoField.uint32("blockwire.index", "Packet index", base.DEC),
  size = ProtoField.uint32("blockwire.size", "Block size", base.DEC),
  kind = ProtoField.char("blockwire.kind", "Kind", base.HEX, kind_names),
  ref = ProtoField.uint16("blockwire.ref", "Refers to block", base.DEC),
  packets = ProtoField.uint32("blockwire.packets", "Packets of the block", base.DEC),
  payload = ProtoField.bytes("blockwire.payload", "Payload"),
  reassembled = ProtoField.uint32("blockwire.reassembled", "Reassembled block length", base.DEC),
  reassembled_in = ProtoField.framenum("blockwire.reassembled_in", "Reassembled in frame"),
  held = ProtoField.uint32("blockwire.held", "Packets of the block seen so far", base.DEC),

  runs_item = ProtoField.char("blockwire.runs.item", "Receipt item", base.HEX, run_items),
  runs_start = ProtoField.uint32("blockwire.runs.start", "First packet", base.DEC),
  runs_end = ProtoField.uint32("blockwire.runs.end", "Last packet", base.DEC),
  runs_last = ProtoField.uint32("blockwire.runs.last", "Last packet of the block", base.DEC),

  progress = ProtoField.uint16("blockwire.progress", "Progress", base.DEC, progress_values),

  msg_type = ProtoField.char("blockwire.msg.type", "Message type", base.HEX, message_names),
  desc_length = ProtoField.uint32("blockwire.desc.length", "Endpoint description length", base.DEC),
  desc_host_length = ProtoField.uint32("blockwire.desc.host_length", "Host text length", base.DEC),
  desc_host = ProtoField.string("blockwire.desc.host", "Host"),
  desc_port = ProtoField.uint16("blockwire.desc.port", "First port", base.DEC),
  desc_count = ProtoField.uint8("blockwire.desc.count", "Port count", base.DEC),
  data_length = ProtoField.uint32("blockwire.data.length", "Application data length", base.DEC),
  data = ProtoField.bytes("blockwire.data", "Application data"),

  reply_answers = ProtoField.string("blockwire.reply.answers", "Answers a"),
  request_in = ProtoField.framenum("blockwire.reply.request_in", "Request in frame"),
  reply_status = ProtoField.char("blockwire.reply.status", "Registration", base.HEX, reply_status),
  reply_client = ProtoField.uint16("blockwire.reply.client", "Client's peer id", base.DEC),
  reply_digit = ProtoField.char("blockwire.reply.digit", "Outcome digit", base.HEX),
  reply_confirm = ProtoField.char("blockwire.reply.confirm", "Unregistration confirmed", base.HEX),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
proto.fields = field_list

local ef_malformed = ProtoExpert.new("blockwire.malformed", "Malformed blockwire datagram",
  expert.group.MALFORMED, expert.severity.ERROR)
local ef_incomplete = ProtoExpert.new("blockwire.incomplete", "Block not complete in this capture",
  expert.group.REASSEMBLE, expert.severity.NOTE)
proto.experts = { ef_malformed, ef_incomplete }

proto.prefs.ports = Pref.range("UDP ports", "2000-2999",
  "UDP ports whose datagrams are blockwire (the library binds below 3000)", 65535)

-- State built on the first pass over a capture, kept per frame so that a
-- second look at a frame (the GUI's) shows the same.
local blocks      -- block id -> { count, parts = {[i] = bytes}, have, done_frame, whole }
local frames      -- frame number -> { whole = bytes, done_in = n, answers = type, request_in = n }
local requests    -- "addr/peer/block" -> { type, frame }: messages that replies answer
local sizes       -- "addr/peer/block" -> packet count: blocks that receipts refer to

local function reset()
  blocks, frames, requests, sizes = {}, {}, {}, {}
end
proto.init = reset
reset()

local function max_payload(kind)
  return kind == KIND_Q and DATAGRAM - HEADER_Q or DATAGRAM - HEADER
end
local function packet_count(size, kind)
  local p = max_payload(kind)
  if size <= p then return 1 end
  return math.ceil(size / p)
end
local function packet_share(size, kind, i)
  local p = max_payload(kind)
  local left = size - i * p
  return left < p and left or p
end
local function char(c)
  if c >= 0x20 and c < 0x7F then return string.char(c) end
  return string.format("0x%02X", c)
end

local function malformed(item, text)
  item:add_proto_expert_info(ef_malformed, text)
end

-- An endpoint description: host text (length-prefixed) and 3-byte port
-- ranges. Returns a summary, or nil after marking it malformed.
local function dissect_description(tvb, at, len, tree)
  local t = tree:add(tvb(at, len), "Endpoint description")
  if len < 4 then
    malformed(t, "description shorter than its host length")
    return nil
  end
  local h = tvb(at, 4):le_uint()
  t:add_le(f.desc_host_length, tvb(at, 4))
  if h > len - 4 then
    malformed(t, "host text of " .. h .. " bytes runs past the description")
    return nil
  end
  local host = h > 0 and tvb(at + 4, h):string() or ""
  if h > 0 then t:add(f.desc_host, tvb(at + 4, h)) else t:add(f.desc_host, tvb(at + 4, 0), "") end
  local pos, ranges = at + 4 + h, {}
  while pos + 3 <= at + len do
    local r = t:add(tvb(pos, 3), "Port range")
    r:add_le(f.desc_port, tvb(pos, 2))
    r:add(f.desc_count, tvb(pos + 2, 1))
    local first, count = tvb(pos, 2):le_uint(), tvb(pos + 2, 1):uint()
    r:append_text(string.format(": %d, %d port%s", first, count, count == 1 and "" or "s"))
    ranges[#ranges + 1] = count > 1 and string.format("%d-%d", first, first + count - 1) or
        tostring(first)
    pos = pos + 3
  end
  if #ranges == 0 then
    malformed(t, "description without a whole port range")
    return nil
  end
  if pos < at + len then
    t:add(tvb(pos, at + len - pos), "Left over after the last whole range (ignored)")
  end
  local summary = host .. " ports " .. table.concat(ranges, ",")
  t:append_text(": " .. summary)
  return summary
end

local function add_data(tvb, at, tree)
  local n = tvb:len() - at
  tree:add(f.data_length, tvb(at, 0), n):set_generated()
  if n > 0 then tree:add(f.data, tvb(at, n)) end
  return n
end

-- A client's message: registration, request or unregistration.
local function dissect_message(tvb, tree, pinfo)
  local t = tree:add(tvb(), "Connection message")
  if tvb:len() == 0 then
    malformed(t, "empty request block: no message type")
    return "empty"
  end
  local ty = tvb(0, 1):uint()
  t:add(f.msg_type, tvb(0, 1))
  if ty == 0x52 then
    t:set_text("Registration")
    if tvb:len() < 5 then
      malformed(t, "registration shorter than 5 bytes")
      return "Registration (cut short)"
    end
    local d = tvb(1, 4):le_uint()
    t:add_le(f.desc_length, tvb(1, 4))
    if d > tvb:len() - 5 then
      malformed(t, "description of " .. d .. " bytes runs past the registration")
      return "Registration (cut short)"
    end
    local summary = dissect_description(tvb, 5, d, t)
    local n = add_data(tvb, 5 + d, t)
    return "Registration of " .. (summary or "?") .. ", " .. n .. " bytes of data"
  elseif ty == 0x51 then
    t:set_text("Request")
    local n = add_data(tvb, 1, t)
    return "Request, " .. n .. " bytes of data"
  elseif ty == 0x55 then
    t:set_text("Unregistration")
    if tvb:len() > 1 then t:add(tvb(1), "Bytes after the type (not read)") end
    return "Unregistration"
  end
  malformed(t, "unknown message type " .. char(ty))
  return "Unknown message " .. char(ty)
end

-- A reply, read by the type of the request it answers (when that was seen).
local function dissect_reply(tvb, tree, answers, request_in)
  local t = tree:add(tvb(), "Reply")
  if answers then
    t:add(f.reply_answers, tvb(0, 0), message_names[answers] or char(answers)):set_generated()
    if request_in then t:add(f.request_in, tvb(0, 0), request_in):set_generated() end
  end
  if answers == 0x52 then
    t:set_text("Registration reply")
    local len = tvb:len()
    if len < 7 then
      malformed(t, "registration reply shorter than 7 bytes")
      return "Registration reply (cut short)"
    end
    local status = tvb(0, 1):uint()
    t:add(f.reply_status, tvb(0, 1))
    if not reply_status[status] then malformed(t, "status " .. char(status) .. " is neither O nor E") end
    t:add_le(f.reply_client, tvb(1, 2))
    local d = tvb(3, 4):le_uint()
    t:add_le(f.desc_length, tvb(3, 4))
    if d > len - 7 then
      malformed(t, "description of " .. d .. " bytes runs past the reply")
      return "Registration reply (cut short)"
    end
    local summary = dissect_description(tvb, 7, d, t)
    if len < 8 + d then
      malformed(t, "no outcome digit after the description")
      return "Registration reply (cut short)"
    end
    local digit = tvb(7 + d, 1):uint()
    t:add(f.reply_digit, tvb(7 + d, 1))
    if (status == 0x4F and digit ~= 0x31) or (status == 0x45 and digit ~= 0x30) then
      malformed(t, "outcome digit " .. char(digit) .. " disagrees with status " .. char(status))
    end
    local n = add_data(tvb, 8 + d, t)
    return string.format("Registration reply: %s, client id %d, server %s, %d bytes of data",
      reply_status[status] or char(status), tvb(1, 2):le_uint(), summary or "?", n)
  elseif answers == 0x55 then
    t:set_text("Unregistration reply")
    if tvb:len() ~= 1 or tvb(0, 1):uint() ~= 0x56 then
      malformed(t, "an unregistration is answered with the single byte V")
      return "Unregistration reply (not V)"
    end
    t:add(f.reply_confirm, tvb(0, 1))
    return "Unregistration reply V"
  end
  local label = "Reply"
  if answers == 0x51 then
    label = "Request reply"
    t:set_text(label)
  else
    t:set_text("Reply (the message it answers is not in this capture)")
  end
  local n = add_data(tvb, 0, t)
  return label .. ", " .. n .. " bytes of data"
end

-- A receipt report: "O", or items 'T' end, 'R' start end, 'F' start.
local function dissect_receipt(tvb, tree, last)
  local t = tree:add(tvb(), "Receipt report")
  local len = tvb:len()
  if len == 0 then
    t:append_text(": empty, confirms nothing")
    return "Receipt: empty"
  end
  if tvb(0, 1):uint() == 0x4F then
    t:add(f.runs_item, tvb(0, 1))
    if len > 1 then t:add(tvb(1), "Bytes after O (not read)") end
    return "Receipt: complete"
  end
  local pos, parts = 0, {}
  while pos < len do
    local letter = tvb(pos, 1):uint()
    local need = letter == 0x52 and 9 or 5
    if letter ~= 0x54 and letter ~= 0x52 and letter ~= 0x46 then
      malformed(t:add(tvb(pos), "Unknown item " .. char(letter)),
        "unknown receipt item " .. char(letter) .. " (its reader stops here)")
      parts[#parts + 1] = "?"
      break
    end
    if len - pos < need then
      malformed(t:add(tvb(pos), "Item cut short"), "receipt item " .. char(letter) .. " cut short")
      parts[#parts + 1] = "?"
      break
    end
    local item = t:add(tvb(pos, need), "Run")
    item:add(f.runs_item, tvb(pos, 1))
    if letter == 0x54 then
      local e = tvb(pos + 1, 4):le_uint()
      item:add_le(f.runs_end, tvb(pos + 1, 4))
      item:set_text(string.format("T: packets 0 to %d", e))
      parts[#parts + 1] = string.format("0-%d", e)
    elseif letter == 0x52 then
      local s, e = tvb(pos + 1, 4):le_uint(), tvb(pos + 5, 4):le_uint()
      item:add_le(f.runs_start, tvb(pos + 1, 4))
      item:add_le(f.runs_end, tvb(pos + 5, 4))
      item:set_text(string.format("R: packets %d to %d", s, e))
      parts[#parts + 1] = string.format("%d-%d", s, e)
    else
      local s = tvb(pos + 1, 4):le_uint()
      item:add_le(f.runs_start, tvb(pos + 1, 4))
      if last then
        item:add(f.runs_last, tvb(pos, 0), last):set_generated()
        item:set_text(string.format("F: packets %d to the last (%d)", s, last))
      else
        item:set_text(string.format("F: packets %d to the last", s))
      end
      parts[#parts + 1] = string.format("%d-last", s)
    end
    pos = pos + need
  end
  t:append_text(": " .. table.concat(parts, ", "))
  return "Receipt: " .. table.concat(parts, ", ")
end

local function dissect_progress(tvb, tree)
  local t = tree:add(tvb(), "Progress report")
  if tvb:len() ~= 2 then
    malformed(t, "a progress report holds 2 bytes, this one " .. tvb:len())
    if tvb:len() < 2 then return "Progress (cut short)" end
  end
  t:add_le(f.progress, tvb(0, 2))
  return "Progress " .. tvb(0, 2):le_uint()
end

-- The block's bytes (a whole block) by kind; returns the info text.
local function dissect_block(kind, btvb, tree, pinfo, h, fi)
  local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
  if kind == KIND_Q then
    if not pinfo.visited and btvb:len() > 0 then
      requests[src .. "/" .. h.peer .. "/" .. h.block] = { btvb(0, 1):uint(), pinfo.number }
    end
    return dissect_message(btvb, tree, pinfo)
  elseif kind == KIND_A then
    if not pinfo.visited then
      local r = requests[dst .. "/" .. h.peer .. "/" .. h.ref]
      if r then fi.answers, fi.request_in = r[1], r[2] end
    end
    return dissect_reply(btvb, tree, fi.answers, fi.request_in)
  elseif kind == KIND_N then
    if not pinfo.visited then fi.last = sizes[dst .. "/" .. h.peer .. "/" .. h.ref] end
    return dissect_receipt(btvb, tree, fi.last and fi.last - 1)
  elseif kind == KIND_R then
    return dissect_progress(btvb, tree)
  end
  return ""
end

-- Packets of a block of several: kept until every index arrived. Returns
-- the whole block (a Tvb) in the frame that completed it, else nil.
local function reassemble(tvb, hl, pinfo, tree, h, count, fi)
  if not pinfo.visited then
    local id = table.concat({ tostring(pinfo.src), h.peer, h.block, h.kind, h.size, h.ref }, "/")
    local b = blocks[id]
    local part = tvb:raw(hl)
    if b and b.done_frame and b.parts[h.index] ~= part then b = nil end  -- a new block, same key
    if not b then
      b = { count = count, parts = {}, have = 0 }
      blocks[id] = b
    end
    if not b.parts[h.index] then
      b.parts[h.index] = part
      b.have = b.have + 1
      if b.have == count then
        local all = {}
        for i = 0, count - 1 do all[#all + 1] = b.parts[i] end
        fi.whole = table.concat(all)
        b.done_frame = pinfo.number
      end
    end
    fi.held = b.have
    fi.block = b
  end
  if fi.whole then
    local whole = ByteArray.new(fi.whole, true):tvb("Reassembled block")
    tree:add(f.reassembled, whole(), whole:len()):set_generated()
    return whole
  end
  tree:add(f.held, tvb(0, 0), fi.held or 0):set_generated()
  local done = fi.block and fi.block.done_frame
  if done and done ~= pinfo.number then
    tree:add(f.reassembled_in, tvb(0, 0), done):set_generated()
  else
    tree:add_proto_expert_info(ef_incomplete,
      string.format("%d of %d packets seen so far", fi.held or 0, count))
  end
  return nil
end

local function dissect(tvb, pinfo, t)
  pinfo.cols.protocol = "BLOCKWIRE"
  local len = tvb:len()
  if len < HEADER_Q then
    malformed(t, "datagram of " .. len .. " bytes, shorter than any header (17)")
    pinfo.cols.info = "Malformed: " .. len .. " bytes"
    return
  end
  local kind = tvb(16, 1):uint()
  local hl = kind == KIND_Q and HEADER_Q or HEADER
  if len < hl then
    malformed(t, "datagram of " .. len .. " bytes, shorter than its header (" .. hl .. ")")
    pinfo.cols.info = "Malformed: " .. len .. " bytes"
    return
  end
  local h = {
    block = tvb(4, 2):le_uint(),
    peer = tvb(6, 2):le_uint(),
    index = tvb(8, 4):le_uint(),
    size = tvb(12, 4):le_uint(),
    kind = kind,
    ref = kind == KIND_Q and 0 or tvb(17, 2):le_uint(),
  }
  local ht = t:add(tvb(0, hl), "Header")
  ht:add_le(f.reserved, tvb(0, 4))
  ht:add_le(f.key, tvb(4, 4))
  ht:add_le(f.block, tvb(4, 2))
  ht:add_le(f.peer, tvb(6, 2))
  ht:add_le(f.index, tvb(8, 4))
  ht:add_le(f.size, tvb(12, 4))
  ht:add(f.kind, tvb(16, 1))
  if kind ~= KIND_Q then ht:add_le(f.ref, tvb(17, 2)) end

  local name = kind_names[kind]
  local info = string.format("%s block %d peer %d", name or ("kind " .. char(kind)), h.block, h.peer)
  if kind ~= KIND_Q then info = info .. " ref " .. h.ref end
  if len > DATAGRAM then malformed(t, "datagram of " .. len .. " bytes, longer than 1024") end
  if not name then
    malformed(t, "unknown kind " .. char(kind) .. " (receivers ignore it)")
    pinfo.cols.info = info
    return
  end
  local count = packet_count(h.size, kind)
  t:add(f.packets, tvb(12, 4), count):set_generated()
  t:append_text(string.format(", %s, block %d, packet %d of %d", name, h.block, h.index, count))
  if count > 1 then info = info .. string.format(" packet %d/%d", h.index, count) end
  local fi_all = frames[pinfo.number]
  if not fi_all then
    fi_all = {}
    frames[pinfo.number] = fi_all
  end
  local fi = fi_all
  if not pinfo.visited then
    sizes[tostring(pinfo.src) .. "/" .. h.peer .. "/" .. h.block] = count
  end
  if h.index >= count then
    malformed(t, string.format("packet index %d beyond the block's %d packets", h.index, count))
    pinfo.cols.info = info
    return
  end
  local want = packet_share(h.size, kind, h.index)
  if len - hl ~= want then
    malformed(t, string.format("payload of %d bytes where packet %d of a %d-byte block holds %d",
      len - hl, h.index, h.size, want))
    pinfo.cols.info = info
    return
  end
  if len > hl then t:add(f.payload, tvb(hl)) end
  local btvb
  if count == 1 then
    btvb = tvb(hl):tvb()
  else
    btvb = reassemble(tvb, hl, pinfo, t, h, count, fi)
  end
  if btvb then
    local text = dissect_block(kind, btvb, t, pinfo, h, fi)
    if text ~= "" then info = info .. ": " .. text end
  end
  pinfo.cols.info = info
end

function proto.dissector(tvb, pinfo, tree)
  local t = tree:add(proto, tvb())
  local ok, err = pcall(dissect, tvb, pinfo, t)
  if not ok then
    -- A fault of this script, or bytes it did not foresee: never Wireshark's.
    t:add_proto_expert_info(ef_malformed, "not decoded: " .. tostring(err))
  end
  return tvb:len()
end

local registered
local function register_ports()
  local udp = DissectorTable.get("udp.port")
  if registered then udp:remove(registered, proto) end
  registered = proto.prefs.ports
  udp:add(registered, proto)
end
function proto.prefs_changed()
  register_ports()
end
register_ports()

/*
 * Holds a table of expected schema texts that is built entirely at compile time, so it has no
 * runtime setup, order of calls or mutable state. Each row pairs a title with one self-contained
 * draft-07 document. Shared record shapes are copied into the definitions of every document that
 * uses them, directly or through another record, so one changed record can mean editing several
 * rows. Because the texts are exact, key order, spacing and number spelling matter as much as
 * meaning: 0.0 and 0 are equal to a JSON reader but differ here.
 */
#pragma once

// The exact compact text of every published JSON Schema document, keyed by the document's title.
// Written out by hand from the record tables so that a change in the generator shows up here.

#include <string_view>

namespace golden {

// One expected document. Both members are non-owning views, which is sound here because the rows
// point at string literals that live for the whole program; a row built from a temporary
// std::string would be left dangling. The two views keep the struct a literal type, so the table
// below can be constexpr.
struct SchemaText {
  // Repeats the "title" value found inside the row's own text, so the two must be changed
  // together. A document whose root is an array uses the element's name with a prefix: rows of
  // AccountRow are titled Array_of_AccountRow. No title occurs twice in the table, so a title
  // picks out at most one row.
  std::string_view title;
  std::string_view text;
};

// A field that may be null, or that carries a default, is left out of "required"; the unrestricted
// "settings":true in PluginRow is left out too. For example, EntriesRequest requires account but
// not since. Null alone does not imply a "default" key: since has none, while
// PluginUpdateRequest.enable has "default":null. A nullable record is an anyOf of its $ref and
// null. DiagnosticRow is written out in LoadResponse, WriteResponse, DoctorResponse,
// FileWriteResponse and Array_of_DiagnosticRow, so a new field there means five edits. The json
// raw-string delimiter lets quotes and parentheses stand unescaped.
inline constexpr SchemaText kSchemas[] = {
    {"EmptyInput",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","description":"无输入命令的占位 schema（账户列表、诊断、能力发现）。","title":"EmptyInput","type":"object"})json"},
    {"LoadRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"root":{"type":"string"}},"required":["root"],"title":"LoadRequest","type":"object"})json"},
    {"LoadResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AccountRow":{"properties":{"account":{"type":"string"},"closeDate":{"type":["string","null"]},"currencies":{"items":{"type":"string"},"type":"array"},"lastAssertion":{"type":["string","null"]},"lastAssertionDates":{"additionalProperties":{"type":"string"},"type":"object"},"metadata":{"additionalProperties":{"type":"string"},"type":"object"},"openDate":{"type":"string"},"usedCurrencies":{"items":{"type":"string"},"type":"array"}},"required":["account","currencies","lastAssertionDates","metadata","openDate","usedCurrencies"],"type":"object"},"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"properties":{"accounts":{"items":{"$ref":"#/definitions/AccountRow"},"type":"array"},"diagnostics":{"items":{"$ref":"#/definitions/DiagnosticRow"},"type":"array"},"files":{"items":{"type":"string"},"type":"array"},"root":{"type":"string"}},"required":["accounts","diagnostics","files","root"],"title":"LoadResponse","type":"object"})json"},
    {"WriteResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AutoPadRow":{"properties":{"account":{"type":"string"},"amount":{"type":"string"},"assertionDate":{"type":"string"},"currency":{"type":"string"}},"required":["account","amount","assertionDate","currency"],"type":"object"},"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"properties":{"autoPadded":{"items":{"$ref":"#/definitions/AutoPadRow"},"type":"array"},"diagnostics":{"items":{"$ref":"#/definitions/DiagnosticRow"},"type":"array"},"padRemoved":{"type":"boolean"}},"required":["autoPadded","diagnostics","padRemoved"],"title":"WriteResponse","type":"object"})json"},
    {"BalanceRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"asOf":{"type":"string"},"currency":{"type":"string"}},"required":["account","asOf","currency"],"title":"BalanceRequest","type":"object"})json"},
    {"BalanceRow",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"currency":{"type":"string"},"value":{"type":"string"}},"required":["currency","value"],"title":"BalanceRow","type":"object"})json"},
    {"DoctorResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"properties":{"accountCount":{"format":"uint","minimum":0.0,"type":"integer"},"apiVersion":{"format":"uint32","minimum":0.0,"type":"integer"},"diagnostics":{"items":{"$ref":"#/definitions/DiagnosticRow"},"type":"array"},"ledgerLoaded":{"type":"boolean"},"root":{"type":["string","null"]}},"required":["accountCount","apiVersion","diagnostics","ledgerLoaded"],"title":"DoctorResponse","type":"object"})json"},
    {"EntriesRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"since":{"type":["string","null"]}},"required":["account"],"title":"EntriesRequest","type":"object"})json"},
    {"PreviewRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AmountInput":{"properties":{"currency":{"type":"string"},"value":{"type":"string"}},"required":["currency","value"],"type":"object"}},"properties":{"account":{"type":"string"},"day":{"type":"string"},"real":{"$ref":"#/definitions/AmountInput"}},"required":["account","day","real"],"title":"PreviewRequest","type":"object"})json"},
    {"PreviewResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"BalanceRow":{"properties":{"currency":{"type":"string"},"value":{"type":"string"}},"required":["currency","value"],"type":"object"}},"properties":{"delta":{"type":"string"},"ledger":{"$ref":"#/definitions/BalanceRow"},"real":{"$ref":"#/definitions/BalanceRow"},"tier":{"type":"string"}},"required":["delta","ledger","real","tier"],"title":"PreviewResponse","type":"object"})json"},
    {"AddEntryRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AmountInput":{"properties":{"currency":{"type":"string"},"value":{"type":"string"}},"required":["currency","value"],"type":"object"}},"properties":{"account":{"type":"string"},"amount":{"$ref":"#/definitions/AmountInput"},"counterAccount":{"type":["string","null"]},"date":{"type":"string"},"description":{"type":"string"},"tags":{"items":{"type":"string"},"type":"array"}},"required":["account","amount","date","description","tags"],"title":"AddEntryRequest","type":"object"})json"},
    {"CalibrateRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AmountInput":{"properties":{"currency":{"type":"string"},"value":{"type":"string"}},"required":["currency","value"],"type":"object"},"SplitInput":{"properties":{"amount":{"type":["string","null"]},"counterAccount":{"type":["string","null"]},"description":{"type":"string"}},"required":["description"],"type":"object"}},"properties":{"account":{"type":"string"},"day":{"type":"string"},"padRemainder":{"type":"boolean"},"real":{"$ref":"#/definitions/AmountInput"},"splits":{"items":{"$ref":"#/definitions/SplitInput"},"type":"array"}},"required":["account","day","padRemainder","real","splits"],"title":"CalibrateRequest","type":"object"})json"},
    {"RemovePadRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","description":"`day` 为校准日；断言位于次日，删除的是该断言前的 `pad`。","properties":{"account":{"type":"string"},"currency":{"type":"string"},"day":{"type":"string"}},"required":["account","currency","day"],"title":"RemovePadRequest","type":"object"})json"},
    {"InitLedgerRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"day":{"type":"string"},"root":{"type":"string"}},"required":["day","root"],"title":"InitLedgerRequest","type":"object"})json"},
    {"CreateAccountRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"currencies":{"items":{"type":"string"},"type":"array"},"day":{"type":"string"},"metadata":{"additionalProperties":{"type":"string"},"type":"object"}},"required":["account","currencies","day","metadata"],"title":"CreateAccountRequest","type":"object"})json"},
    {"UpdateAccountRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"currencies":{"items":{"type":"string"},"type":["array","null"]},"metadata":{"additionalProperties":{"type":["string","null"]},"type":"object"},"openDate":{"type":["string","null"]}},"required":["account","metadata"],"title":"UpdateAccountRequest","type":"object"})json"},
    {"RenameAccountRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"newAccount":{"type":"string"}},"required":["account","newAccount"],"title":"RenameAccountRequest","type":"object"})json"},
    {"CloseAccountRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"},"day":{"type":"string"}},"required":["account","day"],"title":"CloseAccountRequest","type":"object"})json"},
    {"ReopenAccountRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"account":{"type":"string"}},"required":["account"],"title":"ReopenAccountRequest","type":"object"})json"},
    {"FileReadRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"path":{"type":"string"}},"required":["path"],"title":"FileReadRequest","type":"object"})json"},
    {"FileReadResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"fingerprint":{"type":"string"},"path":{"type":"string"},"text":{"type":"string"}},"required":["fingerprint","path","text"],"title":"FileReadResponse","type":"object"})json"},
    {"FileWriteRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"expectedFingerprint":{"type":["string","null"]},"path":{"type":"string"},"text":{"type":"string"}},"required":["path","text"],"title":"FileWriteRequest","type":"object"})json"},
    {"FileDeleteRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"path":{"type":"string"}},"required":["path"],"title":"FileDeleteRequest","type":"object"})json"},
    {"FileRenameRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"from":{"type":"string"},"to":{"type":"string"}},"required":["from","to"],"title":"FileRenameRequest","type":"object"})json"},
    {"FileWriteResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AutoPadRow":{"properties":{"account":{"type":"string"},"amount":{"type":"string"},"assertionDate":{"type":"string"},"currency":{"type":"string"}},"required":["account","amount","assertionDate","currency"],"type":"object"},"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"properties":{"autoPadded":{"items":{"$ref":"#/definitions/AutoPadRow"},"type":"array"},"diagnostics":{"items":{"$ref":"#/definitions/DiagnosticRow"},"type":"array"}},"required":["autoPadded","diagnostics"],"title":"FileWriteResponse","type":"object"})json"},
    {"HostStatusResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","description":"宿主运行时状态；由宿主直接回答，账本未加载时也可用。","properties":{"apiVersion":{"format":"uint32","minimum":0.0,"type":"integer"},"clients":{"format":"uint","minimum":0.0,"type":"integer"},"endpoint":{"type":"string"},"jobsRunning":{"format":"uint","minimum":0.0,"type":"integer"},"ledgerLoaded":{"type":"boolean"},"pid":{"format":"uint32","minimum":0.0,"type":"integer"},"root":{"type":"string"},"uptimeSeconds":{"format":"uint64","minimum":0.0,"type":"integer"}},"required":["apiVersion","clients","endpoint","jobsRunning","ledgerLoaded","pid","root","uptimeSeconds"],"title":"HostStatusResponse","type":"object"})json"},
    {"Array_of_AccountRow",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"AccountRow":{"properties":{"account":{"type":"string"},"closeDate":{"type":["string","null"]},"currencies":{"items":{"type":"string"},"type":"array"},"lastAssertion":{"type":["string","null"]},"lastAssertionDates":{"additionalProperties":{"type":"string"},"type":"object"},"metadata":{"additionalProperties":{"type":"string"},"type":"object"},"openDate":{"type":"string"},"usedCurrencies":{"items":{"type":"string"},"type":"array"}},"required":["account","currencies","lastAssertionDates","metadata","openDate","usedCurrencies"],"type":"object"}},"items":{"$ref":"#/definitions/AccountRow"},"title":"Array_of_AccountRow","type":"array"})json"},
    {"Array_of_EntryRow",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"EntryRow":{"properties":{"amount":{"type":["string","null"]},"currency":{"type":["string","null"]},"date":{"type":"string"},"description":{"type":"string"},"file":{"type":"string"},"line":{"format":"uint32","minimum":0.0,"type":"integer"}},"required":["date","description","file","line"],"type":"object"}},"items":{"$ref":"#/definitions/EntryRow"},"title":"Array_of_EntryRow","type":"array"})json"},
    {"Array_of_DiagnosticRow",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"items":{"$ref":"#/definitions/DiagnosticRow"},"title":"Array_of_DiagnosticRow","type":"array"})json"},
    {"PluginInstallRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"PluginSourceInput":{"description":"插件安装来源：本地目录或 `.tarnplugin` 文件。","properties":{"path":{"default":null,"type":["string","null"]},"type":{"description":"`local` / `file`。","type":"string"}},"required":["type"],"type":"object"}},"properties":{"allowDowngrade":{"default":false,"description":"显式允许降级；默认只接受更高版本。","type":"boolean"},"enable":{"default":false,"type":"boolean"},"source":{"$ref":"#/definitions/PluginSourceInput"}},"required":["source"],"title":"PluginInstallRequest","type":"object"})json"},
    {"PluginUpdateRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"PluginSourceInput":{"description":"插件安装来源：本地目录或 `.tarnplugin` 文件。","properties":{"path":{"default":null,"type":["string","null"]},"type":{"description":"`local` / `file`。","type":"string"}},"required":["type"],"type":"object"}},"properties":{"allowDowngrade":{"default":false,"description":"显式允许降级；默认只接受更高版本。","type":"boolean"},"enable":{"default":null,"type":["boolean","null"]},"id":{"type":"string"},"source":{"anyOf":[{"$ref":"#/definitions/PluginSourceInput"},{"type":"null"}],"default":null}},"required":["id"],"title":"PluginUpdateRequest","type":"object"})json"},
    {"PluginIdRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"id":{"type":"string"}},"required":["id"],"title":"PluginIdRequest","type":"object"})json"},
    {"PluginSetEnabledRequest",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","description":"`id` 缺省表示加载门总开关；带 `id` 时只改逐项开关。","properties":{"enabled":{"type":"boolean"},"id":{"default":null,"type":["string","null"]}},"required":["enabled"],"title":"PluginSetEnabledRequest","type":"object"})json"},
    {"PluginStateResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"PluginRow":{"properties":{"apiVersion":{"format":"uint32","minimum":0.0,"type":"integer"},"author":{"type":["string","null"]},"description":{"type":"string"},"enabled":{"type":"boolean"},"homepage":{"type":["string","null"]},"id":{"type":"string"},"installedVersion":{"type":["string","null"]},"license":{"type":["string","null"]},"name":{"type":"string"},"settings":true,"source":{"type":"string"},"version":{"type":"string"}},"required":["apiVersion","description","enabled","id","name","source","version"],"type":"object"}},"properties":{"enabled":{"type":"boolean"},"errors":{"items":{"type":"string"},"type":"array"},"plugins":{"items":{"$ref":"#/definitions/PluginRow"},"type":"array"}},"required":["enabled","errors","plugins"],"title":"PluginStateResponse","type":"object"})json"},
    {"MarketCatalogResponse",
     R"json({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"MarketPlugin":{"properties":{"author":{"type":["string","null"]},"enabled":{"type":"boolean"},"id":{"type":"string"},"installedVersion":{"type":["string","null"]},"license":{"type":["string","null"]},"name":{"type":"string"},"summary":{"type":"string"},"versions":{"items":{"$ref":"#/definitions/MarketVersion"},"type":"array"}},"required":["enabled","id","name","summary","versions"],"type":"object"},"MarketSource":{"properties":{"id":{"type":"string"},"kind":{"type":"string"},"name":{"type":"string"},"verified":{"type":"boolean"}},"required":["id","kind","name","verified"],"type":"object"},"MarketVersion":{"properties":{"apiVersion":{"format":"uint32","minimum":0.0,"type":"integer"},"minAppVersion":{"type":["string","null"]},"package":{"type":"string"},"platforms":{"items":{"$ref":"#/definitions/Platform"},"type":"array"},"sha256":{"type":"string"},"size":{"format":"uint64","minimum":0.0,"type":"integer"},"version":{"type":"string"}},"required":["apiVersion","package","platforms","sha256","size","version"],"type":"object"},"Platform":{"enum":["desktop","mobile","server"],"type":"string"}},"properties":{"formatVersion":{"format":"uint32","minimum":0.0,"type":"integer"},"plugins":{"items":{"$ref":"#/definitions/MarketPlugin"},"type":"array"},"sources":{"items":{"$ref":"#/definitions/MarketSource"},"type":"array"}},"required":["formatVersion","plugins","sources"],"title":"MarketCatalogResponse","type":"object"})json"},
};

}  // namespace golden

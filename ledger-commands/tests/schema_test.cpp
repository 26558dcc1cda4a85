/*
 * Compares the JSON schema generated for each contract type with a stored text, looked up by
 * title. The table maps titles to generator functions, and the first test walks the stored
 * documents and runs the matching generator. The other tests check that generating one schema
 * leaves no trace in another, and that types with the same shape still get distinct documents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "golden_schemas.h"
#include "ledger_commands/catalogue.h"
#include "ledger_commands/dto.h"

namespace ledger_commands {
namespace {

using descriptor::schema;
using namespace dto;

// Every published document, by the title it carries.
const std::map<std::string, std::function<nlohmann::json()>>& builders() {
  // The entries are functions, not finished documents, so a schema is generated at the moment a
  // test asks for it. A list type goes by the title "Array_of_" plus its element's name.
  static const std::map<std::string, std::function<nlohmann::json()>> table = {
      {"EmptyInput", schema<EmptyInput>},
      {"LoadRequest", schema<LoadRequest>},
      {"LoadResponse", schema<LoadResponse>},
      {"WriteResponse", schema<WriteResponse>},
      {"BalanceRequest", schema<BalanceRequest>},
      {"BalanceRow", schema<BalanceRow>},
      {"DoctorResponse", schema<DoctorResponse>},
      {"EntriesRequest", schema<EntriesRequest>},
      {"PreviewRequest", schema<PreviewRequest>},
      {"PreviewResponse", schema<PreviewResponse>},
      {"AddEntryRequest", schema<AddEntryRequest>},
      {"CalibrateRequest", schema<CalibrateRequest>},
      {"RemovePadRequest", schema<RemovePadRequest>},
      {"InitLedgerRequest", schema<InitLedgerRequest>},
      {"CreateAccountRequest", schema<CreateAccountRequest>},
      {"UpdateAccountRequest", schema<UpdateAccountRequest>},
      {"RenameAccountRequest", schema<RenameAccountRequest>},
      {"CloseAccountRequest", schema<CloseAccountRequest>},
      {"ReopenAccountRequest", schema<ReopenAccountRequest>},
      {"FileReadRequest", schema<FileReadRequest>},
      {"FileReadResponse", schema<FileReadResponse>},
      {"FileWriteRequest", schema<FileWriteRequest>},
      {"FileDeleteRequest", schema<FileDeleteRequest>},
      {"FileRenameRequest", schema<FileRenameRequest>},
      {"FileWriteResponse", schema<FileWriteResponse>},
      {"HostStatusResponse", schema<HostStatusResponse>},
      {"Array_of_AccountRow", schema<std::vector<AccountRow>>},
      {"Array_of_EntryRow", schema<std::vector<EntryRow>>},
      {"Array_of_DiagnosticRow", schema<std::vector<DiagnosticRow>>},
      {"PluginInstallRequest", schema<PluginInstallRequest>},
      {"PluginUpdateRequest", schema<PluginUpdateRequest>},
      {"PluginIdRequest", schema<PluginIdRequest>},
      {"PluginSetEnabledRequest", schema<PluginSetEnabledRequest>},
      {"PluginStateResponse", schema<PluginStateResponse>},
      {"MarketCatalogResponse", schema<MarketCatalogResponse>},
  };
  return table;
}

TEST(ContractSchemas, EveryDocumentMatchesItsTextKeyForKey) {
  for (const auto& golden : golden::kSchemas) {
    SCOPED_TRACE(std::string(golden.title));
    auto it = builders().find(std::string(golden.title));
    // Has to stop the test, because the iterator is dereferenced next.
    ASSERT_NE(it, builders().end());
    nlohmann::json doc = it->second();
    // Compares text rather than parsed values, so the way numbers are written counts too.
    EXPECT_EQ(ledger_core::json::to_text(doc), golden.text);
    EXPECT_EQ(doc.value("title", ""), golden.title);
  }
  // The loop finds stored texts without a generator; equal counts also reveal a generator without
  // a stored text.
  EXPECT_EQ(builders().size(), std::size(golden::kSchemas));
}

TEST(ContractSchemas, DocumentsDoNotDependOnEachOtherOrOnOrder) {
  // A document built after others holds only its own definitions, and building again gives the
  // same bytes.
  auto first = ledger_core::json::to_text(schema<BalanceRow>());
  (void)schema<PreviewResponse>();
  (void)schema<CalibrateRequest>();
  // Generated again after two schemas with nested records, so definitions left over from them
  // would change these bytes.
  EXPECT_EQ(ledger_core::json::to_text(schema<BalanceRow>()), first);
  // A record without nested records has no definitions key at all, not an empty one.
  EXPECT_FALSE(schema<BalanceRow>().contains("definitions"));
  // PreviewResponse holds two amounts, ledger and real, yet their shared type is defined once.
  EXPECT_EQ(schema<PreviewResponse>()["definitions"].size(), 1u);
}

TEST(ContractSchemas, SameShapedRecordsDifferOnlyInTitle) {
  auto read = schema<FileReadRequest>();
  auto del = schema<FileDeleteRequest>();
  EXPECT_NE(read, del);
  // With the titles gone the two documents must be equal, so the title is the sole difference.
  read.erase("title");
  del.erase("title");
  EXPECT_EQ(read, del);
}

}  // namespace
}  // namespace ledger_commands

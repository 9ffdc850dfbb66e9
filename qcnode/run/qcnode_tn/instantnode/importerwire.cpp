#include <functional>
#include <memory>
#include <utility>

#include "nodeext/immigratenode/accountimporter.h"
#include "nodeext/immigratenode/importrpc.h"
#include "run/qcnode_tn/instantnode/instantnode.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"

namespace qc::run::qcnode_tn::instantnode {

namespace im = nodeext::immigratenode;

void InstallAccountImporter(std::function<void(NodeContext&)> configure) {
  qcnode::runner::SetAccountImporterFactory(
      [configure](const qcnode::runner::ImporterSettings& s) -> node::ExtMainProcPtr {
        SetTestOptions(s.testSplitShard, static_cast<types::ShardNum>(s.testSplitShardMax));
        auto importer = std::make_shared<im::AccountImporter>();
        importer->BootNodeAddr = s.bootNodeAddr;
        importer->BuildTime = s.buildTime;
        importer->NetworkId = s.networkId;
        importer->SubNodeMax = s.subNodeMax;
        // A child's task keeps the importer alive until it has ended: the
        // runner drops its procs before it joins the children.
        std::weak_ptr<im::AccountImporter> weak = importer;
        // The children register where the run did.
        std::function<void(NodeContext&)> setUp = [manager = s.managerAddress, without = s.withoutManager,
                                                   configure](NodeContext& c) {
          c.ManagerAddress = manager;
          c.WithoutManager = without;
          if (configure) configure(c);
        };
        importer->SetCreateNodeFunc([weak, setUp](im::AccountImporter& imp, InstantContext::Proc proc,
                                                  const types::Address& addr) -> InstantContextPtr {
          std::shared_ptr<im::AccountImporter> keep = weak.lock();
          if (!keep) return nullptr;
          InstantContext::Proc step;
          if (proc) {
            step = [keep, proc = std::move(proc)](InstantContext& c) { proc(c); };
          }
          return onCreateInstantNode(
              imp.ParentNode, imp.BootNodeAddr, imp.BuildTime, imp.NetworkId, imp.DbPath, std::move(step),
              [keep, addr] { keep->OnNodeClosed(addr); }, setUp);
        });
        im::SetImporterRpcFuncs(*importer);
        return importer;
      });
}

}  // namespace qc::run::qcnode_tn::instantnode
